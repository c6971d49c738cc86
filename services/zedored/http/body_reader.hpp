#pragma once
// Gathers a request body up to the end of its first JSON value, keeping at most limit + 1 bytes:
// one byte beyond the limit tells a body that is too large from one that is exactly full.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/route.hpp"
#include "json/reader.hpp"

namespace zedored {

class firstValueBody {
 public:
  explicit firstValueBody(std::size_t limit) : limit_(limit) {}

  // A declared length bounds the buffer's growth; it reserves nothing by itself.
  void expect(std::uint64_t contentLength);
  void append(std::string_view bytes);

  // The first value's end is known.
  bool ended() const { return ended_; }
  // Nothing more is needed: the value ended, or more than the limit arrived.
  bool complete() const { return ended_ || size_ > limit_; }

  // The body for the handler: the bytes within the limit, or the failure when the first value
  // does not end within it.
  requestBody take();

 private:
  std::size_t limit_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t expected_ = 0;  // the announced length within limit + 1; 0: none announced
  static constexpr std::size_t firstGrowth = 16 * 1024;
  firstValueScanner scanner_;
  bool ended_ = false;
};

}  // namespace zedored

#pragma once
// The id a request is known by in its replies and log lines: the caller's X-Request-Id when it is
// usable, else a fresh random one. Kept inline, so a request costs no allocation for it.
#include <array>
#include <cstdint>
#include <string_view>

namespace zedored {

class requestId {
 public:
  static constexpr std::size_t maxSize = 128;
  std::string_view view() const { return {text_.data(), size_}; }

  // The caller's value when it is 1 to 128 visible ASCII characters, otherwise a new id.
  static requestId of(std::string_view caller);
  // 128 random bits as 32 lower-case hex digits.
  static requestId fresh();

 private:
  std::array<char, maxSize> text_{};
  std::uint8_t size_ = 0;
};

bool usableRequestId(std::string_view v);

}  // namespace zedored

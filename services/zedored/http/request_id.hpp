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
  std::string_view view() const {
    return caller_ != nullptr ? std::string_view(caller_, size_)
                              : std::string_view(fresh_.data(), size_);
  }

  // The caller's value when it is 1 to 128 visible ASCII characters, otherwise a new id. The
  // caller's value is viewed, not copied (thousands of requests wait with their id): it must
  // outlive the id.
  static requestId of(std::string_view caller);
  // 128 random bits as 32 lower-case hex digits.
  static requestId fresh();

 private:
  std::array<char, 32> fresh_{};
  const char* caller_ = nullptr;
  std::uint8_t size_ = 0;
};

bool usableRequestId(std::string_view v);

}  // namespace zedored

#include "http/body_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/texts.hpp"

namespace zedored {

void firstValueBody::expect(std::uint64_t contentLength) {
  if (contentLength == 0 || size_ != 0) return;
  expected_ = static_cast<std::size_t>(std::min<std::uint64_t>(contentLength, limit_ + 1));
}

// Memory follows the bytes that arrived, never the length a peer announced: thousands of
// connections may announce the limit and send next to nothing. It grows by doubling, and the
// announced length only caps the last step, so a body that does arrive whole is not copied into
// a buffer larger than it.
void firstValueBody::append(std::string_view b) {
  const std::size_t keep = limit_ + 1;
  if (size_ >= keep) return;
  const std::size_t n = std::min(b.size(), keep - size_);
  if (n == 0) return;  // an empty piece may carry no pointer at all
  if (size_ + n > cap_) {
    std::size_t bigger = std::max<std::size_t>(cap_ * 2, firstGrowth);
    while (bigger < size_ + n) bigger *= 2;
    if (expected_ >= size_ + n) bigger = std::min(bigger, expected_);
    bigger = std::min(bigger, keep);
    std::unique_ptr<char[]> grown(new char[bigger]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    cap_ = bigger;
  }
  std::memcpy(data_.get() + size_, b.data(), n);
  if (!ended_) ended_ = scanner_.feed({data_.get() + size_, n}).has_value();
  size_ += n;
}

requestBody firstValueBody::take() {
  requestBody body;
  body.size = std::min(size_, limit_);
  // The reader stops at the end of the first value, so every gathered byte goes to it: a
  // scalar's end is only known from the byte after it.
  // White space alone up to the limit is a value that has not begun: too large as well.
  const auto tooLarge = [](readFault f) { return f == readFault::truncated || f == readFault::empty; };
  if (size_ > limit_ && tooLarge(firstValueFault({data_.get(), body.size}))) {
    body.failure = std::string(texts::bodyTooLarge);
  }
  body.data = std::move(data_);
  size_ = cap_ = 0;
  return body;
}

}  // namespace zedored

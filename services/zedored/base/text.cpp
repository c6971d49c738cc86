/*
 * Walks UTF-8 one code point at a time to cut text to a length or trim white space at both ends;
 * both return views into the caller's bytes. A malformed byte counts as one code point, so each
 * walk keeps moving forward.
 */
#include "base/text.hpp"

namespace zedored {

// Precondition: i < s.size(), as the byte at i is read without a check.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) {
    len = 1;
    return *p;
  }
  len = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return utf8Decode(p, len);
}

std::string_view utf8Prefix(std::string_view s, std::size_t points) {
  std::size_t cut = 0;
  for (std::size_t n = 0; cut < s.size() && n < points; ++n) {
    std::size_t len = 0;
    decodeAt(s, cut, len);
    // With "aéb" and points 2, cut goes 0, 1, 3, so é is kept whole.
    cut += len;
  }
  return s.substr(0, cut);
}

namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    const char32_t c = decodeAt(s, b, len);
    // An invalid byte also decodes as U+FFFD, which is not space, so this stops there.
    if (!isUnicodeSpace(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    const char32_t c = decodeAt(s, start, len);
    // A sequence ending before e leaves stray bytes, which stop the trim: in 61 C2 A0 80, start
    // falls from 3 to 1, len is 2, and 3 is not 4.
    if (start + len != e || !isUnicodeSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace zedored

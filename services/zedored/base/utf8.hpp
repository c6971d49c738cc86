#pragma once
// UTF-8 and ASCII helpers, and the shortest decimal form of numbers. UTF-8 as the service reads
// and writes it: overlong forms, encoded surrogates and code points above U+10FFFF are invalid,
// and each invalid byte stands for one U+FFFD.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace zedored {

// Appends v in the shortest decimal form that reads back as v (integers as they are).
template <class Number>
void appendDecimal(std::string& out, Number v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes hold any integer and any shortest double
  out.append(buf, end);
}

// Length of the valid sequence starting at p (before end), or 0 when the byte there starts none.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether s is valid UTF-8 as a whole, 16 bytes at a time where the processor allows: a long
// text known to be valid can be copied in runs that stop only where its bytes need a look.
bool validUTF8(std::string_view s);

// The code point of a valid sequence of length n (1 to 4) at p.
inline char32_t utf8Decode(const unsigned char* p, std::size_t n) {
  switch (n) {
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    case 4:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
             (p[3] & 0x3Fu);
    default:
      return p[0];
  }
}

// The code point at s[i] and its length; an invalid byte decodes as U+FFFD of length 1.
// Precondition: i < s.size().
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len);

// The first `points` code points of s (an invalid byte counts as one).
std::string_view utf8Prefix(std::string_view s, std::size_t points);

// Trims white space as Unicode defines it at both ends.
std::string_view trimUnicodeSpace(std::string_view s);

// ASCII case only: protocol names, header names, hosts. Other bytes are left as they are.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string asciiLowered(std::string_view s);

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace zedored

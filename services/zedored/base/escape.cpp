#include "base/escape.hpp"

#include <emmintrin.h>

#include "base/text.hpp"

namespace zedored {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// True for the ASCII bytes that can be copied as they are.
inline bool plainASCII(unsigned char c, bool reply) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !(reply && (c == '<' || c == '>' || c == '&'));
}

// Returns how many leading bytes of [p, end) need no escaping, 16 at a time where it can.
inline std::size_t plainRun(const unsigned char* p, const unsigned char* end, bool reply) {
  const unsigned char* start = p;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative and so also count as "below space".
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    if (reply) {
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, lt));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, gt));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    }
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return static_cast<std::size_t>(p - start) + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end && plainASCII(*p, reply)) ++p;
  return static_cast<std::size_t>(p - start);
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', hexDigits[(code >> 12) & 0xF], hexDigits[(code >> 8) & 0xF],
                 hexDigits[(code >> 4) & 0xF], hexDigits[code & 0xF]};
  out.append(buf, 6);
}

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view s, escapeMode mode) {
  const bool reply = mode == escapeMode::reply;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  // Bytes that need no escape, valid multi-byte UTF-8 included, are copied in runs.
  const unsigned char* run = p;
  auto flush = [&] {
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  while (p < end) {
    p += plainRun(p, end, reply);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(p, end);
      const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
        // Text in other scripts comes in runs: stay in this tight loop while it lasts.
        while (p < end && *p >= 0x80) {
          const std::size_t m = utf8SequenceLength(p, end);
          if (m == 0 || (m == 3 && *p == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)) break;
          p += m;
        }
        continue;
      }
      flush();
      if (n == 0) {
        out.append("\\ufffd", 6);
        ++p;
      } else {
        appendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
        p += 3;
      }
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b':
        if (reply) {
          out.append("\\b", 2);
        } else {
          appendUnicodeEscape(out, c);
        }
        break;
      case '\f':
        if (reply) {
          out.append("\\f", 2);
        } else {
          appendUnicodeEscape(out, c);
        }
        break;
      default: appendUnicodeEscape(out, c); break;  // other controls and < > &
    }
    ++p;
    run = p;
  }
  flush();
}

std::size_t escapedJSONSize(std::string_view s, escapeMode mode) {
  const bool reply = mode == escapeMode::reply;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t size = 0;
  while (p < end) {
    const std::size_t plain = plainRun(p, end, reply);
    size += plain;
    p += plain;
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(p, end);
      const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      size += (n == 0 || separator) ? 6 : n;
      p += n == 0 ? 1 : n;
      continue;
    }
    const bool shortForm = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ||
                           (reply && (c == '\b' || c == '\f'));
    size += shortForm ? 2 : 6;
    ++p;
  }
  return size;
}

void appendJSONString(std::string& out, std::string_view s, escapeMode mode) {
  out.push_back('"');
  appendJSONEscaped(out, s, mode);
  out.push_back('"');
}

}  // namespace zedored

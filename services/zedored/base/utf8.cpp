#include "base/utf8.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zedored {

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

namespace {

bool validUTF8Scalar(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

#if defined(__x86_64__)
// Each pair of adjacent bytes classified by three table lookups (the first byte's high and low
// nibble, the second byte's high nibble); a bit survives the AND only for an invalid pair. Bytes
// that must be the second or third continuation are checked apart. The tables and the scheme
// are those of Keiser and Lemire, "Validating UTF-8 In Less Than One Instruction Per Byte".
constexpr unsigned char tooShort = 1 << 0;
constexpr unsigned char tooLong = 1 << 1;
constexpr unsigned char overlong3 = 1 << 2;
constexpr unsigned char tooLarge = 1 << 3;
constexpr unsigned char surrogate = 1 << 4;
constexpr unsigned char overlong2 = 1 << 5;
constexpr unsigned char tooLarge1000 = 1 << 6;
constexpr unsigned char overlong4 = 1 << 6;
constexpr unsigned char twoConts = 1 << 7;
constexpr unsigned char carry = tooShort | tooLong | twoConts;

__attribute__((target("ssse3"))) __m128i lookup(__m128i nibbles, const unsigned char* table) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), nibbles);
}

alignas(16) constexpr unsigned char byte1High[16] = {
    tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong,
    twoConts, twoConts, twoConts, twoConts,
    tooShort | overlong2,
    tooShort,
    tooShort | overlong3 | surrogate,
    tooShort | tooLarge | tooLarge1000 | overlong4};
alignas(16) constexpr unsigned char byte1Low[16] = {
    carry | overlong3 | overlong2 | overlong4,
    carry | overlong2,
    carry,
    carry,
    carry | tooLarge,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000 | surrogate,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000};
alignas(16) constexpr unsigned char byte2High[16] = {
    tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
    tooLong | overlong2 | twoConts | overlong3 | tooLarge1000 | overlong4,
    tooLong | overlong2 | twoConts | overlong3 | tooLarge,
    tooLong | overlong2 | twoConts | surrogate | tooLarge,
    tooLong | overlong2 | twoConts | surrogate | tooLarge,
    tooShort, tooShort, tooShort, tooShort};

// One block, looked at with the last three bytes of the one before (prev); faults gather in error.
__attribute__((target("ssse3"))) inline void utf8Block(__m128i in, __m128i& prev, __m128i& error) {
  // No shortcut for ASCII blocks: in mixed text a branch on it would be mispredicted half the
  // time, which costs more than the lookups it would skip.
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
  const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
  const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
  const __m128i b1h = lookup(_mm_and_si128(_mm_srli_epi16(prev1, 4), low4), byte1High);
  const __m128i b1l = lookup(_mm_and_si128(prev1, low4), byte1Low);
  const __m128i b2h = lookup(_mm_and_si128(_mm_srli_epi16(in, 4), low4), byte2High);
  const __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must23 =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  error = _mm_or_si128(error, _mm_xor_si128(must23, special));
  prev = in;
}

__attribute__((target("ssse3"))) bool validUTF8Ssse3(const unsigned char* p,
                                                     const unsigned char* end) {
  __m128i prev = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  // A zero block stands before the first and after the last, so a sequence cut by the end shows
  // as too short.
  while (end - p >= 16) {
    utf8Block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), prev, error);
    p += 16;
  }
  if (p < end) {
    alignas(16) unsigned char last[16] = {};
    std::memcpy(last, p, static_cast<std::size_t>(end - p));
    utf8Block(_mm_load_si128(reinterpret_cast<const __m128i*>(last)), prev, error);
  }
  utf8Block(_mm_setzero_si128(), prev, error);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return validUTF8Ssse3(p, end);
#endif
  return validUTF8Scalar(p, end);
}

std::string_view utf8Prefix(std::string_view s, std::size_t points) {
  std::size_t cut = 0;
  for (std::size_t n = 0; cut < s.size() && n < points; ++n) {
    std::size_t len = 0;
    decodeAt(s, cut, len);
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

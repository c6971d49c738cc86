#pragma once
// Finding where a run of plain text ends: the one scanner of the JSON escaper and the JSON
// reader. Sixteen bytes are compared at once where SSE2 is there (every x86-64), one at a time
// elsewhere; both ways stop at the same byte.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zedored {

// The bytes that end a run: the quote and the backslash always, the others as asked.
struct stopSet {
  bool controls = false;  // below 0x20
  bool nonASCII = false;  // 0x80 and above
  bool markup = false;    // < > &
};

template <stopSet S>
constexpr bool stopsAt(unsigned char c) {
  if (c == '"' || c == '\\') return true;
  if (S.controls && c < 0x20) return true;
  if (S.nonASCII && c >= 0x80) return true;
  return S.markup && (c == '<' || c == '>' || c == '&');
}

// The first byte in [p, end) that ends a run, or end.
template <stopSet S>
inline const char* findStop(const char* p, const char* end) {
#if defined(__SSE2__)
  auto mask = [](__m128i v) {
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (S.controls && S.nonASCII) {
      // A signed compare catches the control bytes and the bytes >= 0x80 at once.
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else if constexpr (S.controls) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    } else if constexpr (S.nonASCII) {
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_setzero_si128()));
    }
    if constexpr (S.markup) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    return _mm_movemask_epi8(m);
  };
  while (end - p >= 32) {
    const int lo = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const int hi = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    if ((lo | hi) != 0) {
      const unsigned bits = static_cast<unsigned>(lo) | (static_cast<unsigned>(hi) << 16);
      return p + __builtin_ctz(bits);
    }
    p += 32;
  }
  while (end - p >= 16) {
    const int bits = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && !stopsAt<S>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace zedored

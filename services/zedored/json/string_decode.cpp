#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/scan.hpp"
#include "base/utf8.hpp"
#include "json/engine_text.hpp"
#include "json/reader.hpp"

// String decoding: the one place a JSON text becomes bytes, short texts by appending and long
// ones into room sized once.
namespace zedored {
namespace jsonEngine {
namespace {

// Writes the UTF-8 form of cp at o; returns its length.
std::size_t writeUTF8(char* o, std::uint32_t cp) {
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (cp >> 18));
  o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  char b[4];
  out.append(b, writeUTF8(b, cp));
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// The byte each one-letter escape stands for; other entries are never read in checked text.
constexpr std::array<unsigned char, 256> simpleEscapes = [] {
  std::array<unsigned char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

std::uint32_t hex4(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    v <<= 4;
    if (isDigit(c)) {
      v |= c - '0';
    } else {
      v |= (c | 0x20) - 'a' + 10;
    }
  }
  return v;
}

// The code point of a \u escape whose four hex digits start at q; q is moved past them and past
// a low surrogate escape that completes a pair.
std::uint32_t unicodeEscape(const char*& q) {
  std::uint32_t cp = hex4(q);
  q += 4;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // A pair needs a low surrogate escape right after the high one; otherwise U+FFFD,
    // and whatever follows is read on its own.
    std::uint32_t low = 0;
    if (cp <= 0xDBFF && q[0] == '\\' && q[1] == 'u' && (low = hex4(q + 2)) >= 0xDC00 &&
        low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      q += 6;
    } else {
      cp = 0xFFFD;
    }
  }
  return cp;
}

// Short texts, the common case: appends, with no room to set up and give back. q is the first
// byte that needs a look, close the closing quote.
void decodeShort(std::string& out, const char* s, const char* q, const char* close) {
  out.clear();
  out.reserve(static_cast<std::size_t>(close - s));
  const char* run = s;  // start of bytes to copy as they are
  while (q < close) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      // Valid sequences stay in the run; an invalid byte becomes U+FFFD by itself.
      do {
        const std::size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(q),
                                                 reinterpret_cast<const unsigned char*>(close));
        if (n == 0) {
          out.append(run, q);
          out += replacementChar;
          run = ++q;
        } else {
          q += n;
        }
      } while (q < close && static_cast<unsigned char>(*q) >= 0x80);
    } else if (c == '\\') {
      out.append(run, q);
      const char e = q[1];
      q += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          appendUTF8(out, unicodeEscape(q));
          break;
        default:
          out += e;
          break;  // " \ /
      }
      run = q;
    } else {
      ++q;  // cannot happen in checked text; keeps the loop moving regardless
    }
    q = findStop<stops::decode>(q, close);
  }
  out.append(run, close);
}

// The closing quote of a string whose first stop (an escape or a byte to check) is at q.
const char* findStringEnd(const char* q, const char* end) {
  // Found first so that the text is allocated once: over the first KiB by stepping over
  // escapes, then, in a long text, by quotes alone. One is the end when an even number of
  // backslashes stands before it; quotes are far rarer than escapes, so that stops less often.
  const char* close = q;
  const char* const shortEnd = end - q > 1024 ? q + 1024 : end;
  for (;;) {
    close = findStop<stops::quoteOrEscape>(close, shortEnd);
    if (close >= shortEnd || *close == '"') break;
    close += 2;
  }
  if (close >= shortEnd) {
    const char* const from = close;  // not inside an escape
    for (;;) {
      close =
          static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end - close)));
      const char* b = close;
      while (b > from && b[-1] == '\\') --b;
      if (((close - b) & 1) == 0) break;
      ++close;
    }
  }
  return close;
}

// A string of a KiB and over, from s to its closing quote, whose first stop is at q.
void decodeLong(std::string& out, const char* s, const char* q, const char* close) {
  // Decoded text is written through a pointer with room kept ahead of it, plain bytes 16 at a
  // time before they are looked at; only U+FFFD for an invalid byte makes the text longer.
  std::size_t used = static_cast<std::size_t>(q - s);
  out.resize(static_cast<std::size_t>(close - s) + 32);
  std::memcpy(out.data(), s, used);
  char* o = out.data() + used;
  char* room = out.data() + out.size();
  // Text known to be valid UTF-8 (one quick pass) is copied across other scripts too: only
  // escapes stop the bulk copy. Otherwise every byte from 0x80 stops it, to be checked.
  const bool valid = validUTF8({q, static_cast<std::size_t>(close - q)});
#if defined(__SSE2__)
  const __m128i checkHigh = valid ? _mm_setzero_si128() : _mm_set1_epi8(static_cast<char>(0xFF));
#endif
  while (q < close) {
    if (room - o < 32) {
      used = static_cast<std::size_t>(o - out.data());
      out.resize(out.size() + static_cast<std::size_t>(close - q) + 64);
      o = out.data() + used;
      room = out.data() + out.size();
    }
#if defined(__SSE2__)
    if (close - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      // Checked text holds no control byte or bare quote here: only escapes and non-ASCII stop.
      const int mask = _mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                       _mm_and_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), checkHigh)));
      if (mask == 0) {
        q += 16;
        o += 16;
        continue;
      }
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      q += k;
      o += k;
    }
#endif
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x80 && valid) {
      *o++ = *q++;  // a bulk step may have ended inside a character
      continue;
    }
    if (c >= 0x80) {
      // Valid sequences are copied; an invalid byte becomes U+FFFD by itself.
      const std::size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(q),
                                               reinterpret_cast<const unsigned char*>(close));
      if (n == 0) {
        std::memcpy(o, replacementChar.data(), replacementChar.size());
        o += replacementChar.size();
        ++q;
      } else {
        // Other scripts come in runs: stay here while one lasts, up to 16 bytes (with a bulk
        // store before it, within the 32 bytes of room checked for).
        const char* run = q;
        q += n;
        while (q < close && static_cast<unsigned char>(*q) >= 0x80 && q - run < 12) {
          const std::size_t m = utf8SequenceLength(reinterpret_cast<const unsigned char*>(q),
                                                   reinterpret_cast<const unsigned char*>(close));
          if (m == 0) break;
          q += m;
        }
        std::memcpy(o, run, static_cast<std::size_t>(q - run));
        o += q - run;
      }
      continue;
    }
    if (c != '\\') {
      *o++ = *q++;
      continue;
    }
    const char e = q[1];
    if (e != 'u') {
      // One of " \ / b f n r t (the text is checked): its byte from a table, no branch on which.
      *o++ = static_cast<char>(simpleEscapes[static_cast<unsigned char>(e)]);
      q += 2;
      continue;
    }
    q += 2;
    o += writeUTF8(o, unicodeEscape(q));
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

}  // namespace

void filler::readString(std::string& out) {
  const char* s = p + 1;
  const char* q = findStop<stops::decode>(s, end_);
  if (*q == '"') {
    out.assign(s, q);
    p = q + 1;
    return;
  }
  const char* close = findStringEnd(q, end_);
  if (close - s < 1024) {
    decodeShort(out, s, q, close);
    p = close + 1;
    return;
  }
  decodeLong(out, s, q, close);
  p = close + 1;
}

std::string_view filler::readKey() {
  const char* s = p + 1;
  const char* q = findStop<stops::decode>(s, end_);
  if (*q == '"') {
    p = q + 1;
    return {s, static_cast<std::size_t>(q - s)};
  }
  readString(keyBuf_);
  return keyBuf_;
}

}  // namespace jsonEngine
}  // namespace zedored

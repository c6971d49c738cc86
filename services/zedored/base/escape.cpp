#include "base/escape.hpp"

#include <emmintrin.h>

#include <array>
#include <cstring>

#include "base/scan.hpp"
#include "base/utf8.hpp"

namespace zedored {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
// From this many bytes a text is escaped through a pointer (escapeLong) rather than in runs
// handed to a sink.
constexpr std::size_t longEscape = 1024;

// The bytes that are not copied as they are: ASCII that JSON escapes, the bytes of other
// scripts (to be checked as UTF-8), and in replies < > & as well.
constexpr stopSet logStops{.controls = true, .nonASCII = true};
constexpr stopSet replyStops{.controls = true, .nonASCII = true, .markup = true};

std::size_t plainRun(const unsigned char* p, const unsigned char* end, bool reply) {
  const auto* b = reinterpret_cast<const char*>(p);
  const auto* e = reinterpret_cast<const char*>(end);
  return static_cast<std::size_t>((reply ? findStop<replyStops>(b, e) : findStop<logStops>(b, e)) -
                                  b);
}

bool lineSeparator(const unsigned char* p, std::size_t n) {
  return n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// The one walk over the text: plain bytes go to the sink in runs, each escape as its text. The
// writer and the size counter are its two sinks, so what is counted is what is written.
template <class Sink>
void escapeInto(Sink& sink, std::string_view s, bool reply) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Bytes that need no escape, valid multi-byte UTF-8 included, go out in runs.
  const unsigned char* run = p;
  auto flush = [&] {
    if (p != run) sink.plain(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  while (p < end) {
    p += plainRun(p, end, reply);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(p, end);
      if (n != 0 && !lineSeparator(p, n)) {
        p += n;
        // Text in other scripts comes in runs: stay in this tight loop while it lasts.
        while (p < end && *p >= 0x80) {
          const std::size_t m = utf8SequenceLength(p, end);
          if (m == 0 || lineSeparator(p, m)) break;
          p += m;
        }
        continue;
      }
      flush();
      if (n == 0) {
        sink.escape("\\ufffd", 6);
        ++p;
      } else {
        sink.unicode(p[2] == 0xA8 ? 0x2028 : 0x2029);
        p += 3;
      }
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': sink.escape("\\\"", 2); break;
      case '\\': sink.escape("\\\\", 2); break;
      case '\n': sink.escape("\\n", 2); break;
      case '\r': sink.escape("\\r", 2); break;
      case '\t': sink.escape("\\t", 2); break;
      case '\b':
        if (reply) {
          sink.escape("\\b", 2);
        } else {
          sink.unicode(c);
        }
        break;
      case '\f':
        if (reply) {
          sink.escape("\\f", 2);
        } else {
          sink.unicode(c);
        }
        break;
      default: sink.unicode(c); break;  // other controls and < > &
    }
    ++p;
    run = p;
  }
  flush();
}

struct appender {
  std::string& out;
  void plain(const char* p, std::size_t n) { out.append(p, n); }
  void escape(const char* p, std::size_t n) { out.append(p, n); }
  void unicode(unsigned code) {
    const char buf[6] = {'\\', 'u', hexDigits[(code >> 12) & 0xF], hexDigits[(code >> 8) & 0xF],
                         hexDigits[(code >> 4) & 0xF], hexDigits[code & 0xF]};
    out.append(buf, 6);
  }
};

struct sizeCounter {
  std::size_t size = 0;
  void plain(const char*, std::size_t n) { size += n; }
  void escape(const char*, std::size_t n) { size += n; }
  void unicode(unsigned) { size += 6; }
};

void writeUnicodeEscape(char* o, unsigned code) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = hexDigits[(code >> 12) & 0xF];
  o[3] = hexDigits[(code >> 8) & 0xF];
  o[4] = hexDigits[(code >> 4) & 0xF];
  o[5] = hexDigits[code & 0xF];
}

// The escaped form of each ASCII byte, padded to 8 bytes so that it is copied whole.
struct asciiEscape {
  char text[8] = {};
  unsigned char size = 1;
};
template <bool Reply>
constexpr std::array<asciiEscape, 128> makeAsciiEscapes() {
  std::array<asciiEscape, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    asciiEscape& e = t[c];
    char shortForm = 0;
    switch (c) {
      case '"': shortForm = '"'; break;
      case '\\': shortForm = '\\'; break;
      case '\n': shortForm = 'n'; break;
      case '\r': shortForm = 'r'; break;
      case '\t': shortForm = 't'; break;
      case '\b': shortForm = Reply ? 'b' : 0; break;
      case '\f': shortForm = Reply ? 'f' : 0; break;
      default: break;
    }
    const bool markup = Reply && (c == '<' || c == '>' || c == '&');
    if (shortForm != 0) {
      e.text[0] = '\\';
      e.text[1] = shortForm;
      e.size = 2;
    } else if (c < 0x20 || markup) {
      const char u[6] = {'\\', 'u', hexDigits[(c >> 12) & 0xF], hexDigits[(c >> 8) & 0xF],
                         hexDigits[(c >> 4) & 0xF], hexDigits[c & 0xF]};
      for (int i = 0; i < 6; ++i) e.text[i] = u[i];
      e.size = 6;
    } else {
      e.text[0] = static_cast<char>(c);
    }
  }
  return t;
}
template <bool Reply>
constexpr std::array<asciiEscape, 128> asciiEscapes = makeAsciiEscapes<Reply>();

// The lanes of 16 bytes that need a look: controls, the quote and the backslash, the markup
// bytes in replies, and, in text not known to be valid, every byte from 0x80; in valid text only
// 0xE2 (which may start U+2028 or U+2029).
template <bool Reply, bool Valid>
[[gnu::always_inline]] inline int stopMask(__m128i v) {
  __m128i bad;
  if constexpr (Valid) {
    const __m128i below20 = _mm_set1_epi8(0x1F);
    const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    bad = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below20), v), _mm_cmpeq_epi8(v, e2));
  } else {
    // Signed compare: bytes >= 0x80 are negative and so also count as "below space".
    bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  }
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (Reply) {
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return _mm_movemask_epi8(bad);
}

bool isLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

// Writes what the bytes from p (at least 0x80) become, at most the 16 bytes of room a step has;
// returns the first byte not yet written.
template <bool Valid>
[[gnu::always_inline]] inline const unsigned char* escapeNonASCII(char*& o, const unsigned char* p,
                                                                  const unsigned char* end,
                                                                  std::ptrdiff_t step) {
  const unsigned char c = *p;
  if constexpr (Valid) {
    // A bulk step may have ended inside a character: in valid text only U+2028 and U+2029
    // need more than a copy, and 0xE2 only ever starts a character.
    if (c == 0xE2 && isLineSeparator(p)) {
      writeUnicodeEscape(o, p[2] == 0xA8 ? 0x2028 : 0x2029);
      o += 6;
      return p + 3;
    }
    *o++ = static_cast<char>(c);
    return p + 1;
  }
  const std::size_t n = utf8SequenceLength(p, end);
  if (n == 0) {
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    return p + 1;
  }
  if (n == 3 && isLineSeparator(p)) {
    writeUnicodeEscape(o, p[2] == 0xA8 ? 0x2028 : 0x2029);
    o += 6;
    return p + 3;
  }
  // Text in other scripts comes in runs: stay in this tight loop while it lasts (up to the
  // room checked for), then copy the run at once.
  const unsigned char* run = p;
  p += n;
  while (p < end && *p >= 0x80 && p - run < step - 4) {
    const std::size_t m = utf8SequenceLength(p, end);
    if (m == 0 || (m == 3 && isLineSeparator(p))) break;
    p += m;
  }
  std::memcpy(o, run, static_cast<std::size_t>(p - run));
  o += p - run;
  return p;
}

// The escaped bytes are written through a pointer into out, grown ahead of them: a check per
// 16 bytes or per escape instead of an append (and its capacity check) per run. Plain bytes are
// stored 16 at a time before they are looked at, so a short run costs no copy call of its own.
// Valid: the text is known to be valid UTF-8, so of the bytes from 0x80 only 0xE2 (which may start
// U+2028 or U+2029) needs a look, and runs of other scripts are copied with the ASCII around them.
template <bool Reply, bool Valid>
void escapeLong(std::string& out, const unsigned char* p, const unsigned char* end) {
  const std::size_t len = static_cast<std::size_t>(end - p);
  std::size_t used = out.size();
  // Room for the text as it is and some escapes; plain text never needs more.
  out.resize(used + len + len / 8 + 32);
  char* o = out.data() + used;
  char* room = out.data() + out.size();
  // A step writes at most 16 bytes; a bulk store and the escape or run right after it, 32.
  constexpr std::ptrdiff_t step = 16;
  while (p < end) {
    if (room - o < 2 * step) {
      used = static_cast<std::size_t>(o - out.data());
      const auto left = static_cast<std::size_t>(end - p);
      out.resize(out.size() + left + left / 4 + 64);
      o = out.data() + used;
      room = out.data() + out.size();
    }
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const int mask = stopMask<Reply, Valid>(v);
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      p += k;
      o += k;
    } else if (!stopsAt<Reply ? replyStops : logStops>(*p)) {
      *o++ = static_cast<char>(*p++);
      continue;
    }
    const unsigned char c = *p;
    if (c >= 0x80) {
      p = escapeNonASCII<Valid>(o, p, end, step);
      continue;
    }
    // An ASCII byte that needs an escape: its text from a table, with no branch on which it is.
    const asciiEscape& e = asciiEscapes<Reply>[c];
    std::memcpy(o, e.text, sizeof e.text);
    o += e.size;
    ++p;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// Kept out of line, so that the short texts' path stays as small as it was.
[[gnu::noinline]] void appendLongEscaped(std::string& out, std::string_view s, escapeMode mode) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // The check is one quick pass; it spares a stop at every character of other scripts.
  const bool valid = validUTF8(s);
  if (mode == escapeMode::reply) {
    valid ? escapeLong<true, true>(out, p, end) : escapeLong<true, false>(out, p, end);
  } else {
    valid ? escapeLong<false, true>(out, p, end) : escapeLong<false, false>(out, p, end);
  }
}

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view s, escapeMode mode) {
  if (s.size() >= longEscape) return appendLongEscaped(out, s, mode);
  out.reserve(out.size() + s.size() + 2);
  appender w{out};
  escapeInto(w, s, mode == escapeMode::reply);
}

std::size_t escapedJSONSize(std::string_view s, escapeMode mode) {
  sizeCounter c;
  escapeInto(c, s, mode == escapeMode::reply);
  return c.size;
}

void appendJSONString(std::string& out, std::string_view s, escapeMode mode) {
  out.push_back('"');
  appendJSONEscaped(out, s, mode);
  out.push_back('"');
}

}  // namespace zedored

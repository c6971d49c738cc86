#include "base/escape.hpp"

#include "base/scan.hpp"
#include "base/text.hpp"

namespace zedored {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view s, escapeMode mode) {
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

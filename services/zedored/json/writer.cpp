#include "json/writer.hpp"

#include <emmintrin.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

namespace {

// The escaped form of s without the surrounding quotes.
void escapeInto(std::string& out, std::string_view s, escapeMode mode) {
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

}  // namespace

void appendJSONString(std::string& out, std::string_view s, escapeMode mode) {
  out.push_back('"');
  escapeInto(out, s, mode);
  out.push_back('"');
}

void appendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no spelling for these; null keeps the document readable.
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  char buf[64];
  // Shortest round-trip digits, then laid out by hand: fixed from 1e-6 up to below 1e21.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t ePos = sci.find('e');
  std::string_view mant = sci.substr(0, ePos);
  int exp = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  char digits[32];
  std::size_t nd = 0;
  for (char ch : mant) {
    if (ch != '.') digits[nd++] = ch;
  }
  if (negative) out.push_back('-');
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, nd);
    } else if (static_cast<std::size_t>(point) >= nd) {
      out.append(digits, nd);
      out.append(static_cast<std::size_t>(point) - nd, '0');
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits + point, nd - static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  auto [ep, eec] = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  (void)eec;
  out.append(eb, ep);
}

namespace {

void appendTextList(std::string& out, const textList& list) {
  if (!list) {
    out.append("null");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& s : *list) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, s);
  }
  out.push_back(']');
}

}  // namespace

namespace {

// Deterministic splits carry the ticket's whole description in every task. A long description
// is escaped as a short head and a tail starting on a character boundary, so a tail equal to
// the previous task's is copied from the output instead of being escaped again.
struct repeatedTail {
  std::string_view raw;
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr std::size_t repeatMinimum = 64 * 1024;
constexpr std::size_t repeatHead = 256;

void appendDescription(std::string& out, std::string_view s, repeatedTail* memo) {
  if (memo == nullptr || s.size() < repeatMinimum) {
    appendJSONString(out, s);
    return;
  }
  std::size_t split = repeatHead;
  while (split < s.size() && (static_cast<unsigned char>(s[split]) & 0xC0) == 0x80) ++split;
  const std::string_view tail = s.substr(split);
  out.push_back('"');
  escapeInto(out, s.substr(0, split), escapeMode::reply);
  if (memo->raw.size() == tail.size() && memo->raw == tail) {
    const std::size_t n = memo->end - memo->begin;
    out.reserve(out.size() + n + 1);
    out.append(out.data() + memo->begin, n);
  } else {
    memo->begin = out.size();
    escapeInto(out, tail, escapeMode::reply);
    memo->end = out.size();
    memo->raw = tail;
  }
  out.push_back('"');
}

void appendTask(std::string& out, const subTask& t, repeatedTail* memo) {
  out.append("{\"title\":");
  appendJSONString(out, t.Title);
  out.append(",\"description\":");
  appendDescription(out, t.Description, memo);
  out.append(",\"acceptanceCriteria\":");
  appendTextList(out, t.AcceptanceCriteria);
  out.append(",\"effortCoefficient\":");
  appendJSONNumber(out, t.EffortCoefficient);
  out.push_back('}');
}

}  // namespace

void appendJSON(std::string& out, const subTask& t) { appendTask(out, t, nullptr); }

void appendJSON(std::string& out, const std::vector<subTask>& tasks) {
  repeatedTail memo;
  out.push_back('[');
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendTask(out, tasks[i], &memo);
  }
  out.push_back(']');
}

void appendAtomizeReply(std::string& out, std::string_view model, std::string_view notes,
                        const std::vector<subTask>& tasks) {
  out.append("{\"model\":");
  appendJSONString(out, model);
  out.append(",\"notes\":");
  appendJSONString(out, notes);
  out.append(",\"tasks\":");
  appendJSON(out, tasks);
  out.push_back('}');
}

void appendExtendReply(std::string& out, std::string_view model, std::string_view notes,
                       const subTask& task) {
  out.append("{\"model\":");
  appendJSONString(out, model);
  out.append(",\"notes\":");
  appendJSONString(out, notes);
  out.append(",\"task\":");
  appendJSON(out, task);
  out.push_back('}');
}

void appendErrorEnvelope(std::string& out, std::string_view code, std::string_view message) {
  out.append("{\"error\":{\"code\":");
  appendJSONString(out, code);
  out.append(",\"message\":");
  appendJSONString(out, message);
  out.append("}}");
}

}  // namespace zedored

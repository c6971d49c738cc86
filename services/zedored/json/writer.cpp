#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace zedored {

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

void appendJSONStringList(std::string& out, const std::optional<std::vector<std::string>>& list) {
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

namespace {

constexpr std::size_t repeatMinimum = 64 * 1024;
constexpr std::size_t repeatHead = 256;

}  // namespace

void appendRepeatableString(std::string& out, std::string_view s, repeatMemo& memo) {
  if (s.size() < repeatMinimum) {
    appendJSONString(out, s);
    return;
  }
  std::size_t split = repeatHead;
  while (split < s.size() && (static_cast<unsigned char>(s[split]) & 0xC0) == 0x80) ++split;
  const std::string_view tail = s.substr(split);
  out.push_back('"');
  appendJSONEscaped(out, s.substr(0, split), escapeMode::reply);
  if (memo.raw.size() == tail.size() && memo.raw == tail) {
    const std::size_t n = memo.end - memo.begin;
    if (bodyPieces* p = memo.pieces) {
      p->ranges.emplace_back(p->flushed, out.size() - p->flushed);
      p->ranges.emplace_back(memo.begin, n);
      p->flushed = out.size();
      out.push_back('"');
      return;
    }
    out.reserve(out.size() + n + 1);
    out.append(out.data() + memo.begin, n);
  } else {
    memo.begin = out.size();
    appendJSONEscaped(out, tail, escapeMode::reply);
    memo.end = out.size();
    memo.raw = tail;
  }
  out.push_back('"');
}

void finishPieces(bodyPieces& pieces, const std::string& out) {
  if (pieces.ranges.empty()) return;
  pieces.ranges.emplace_back(pieces.flushed, out.size() - pieces.flushed);
  pieces.flushed = out.size();
}

}  // namespace zedored

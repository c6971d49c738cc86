#include "json/writer.hpp"

#include <algorithm>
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

constexpr std::size_t repeatHead = 256;
// Input escaped per write into the block: few system calls, a small staging buffer.
constexpr std::size_t blockChunk = 64 * 1024;

// The escaped tail appended to the block, a chunk at a time. Chunks end before a byte that starts
// a character, so each escapes exactly as it does within the whole text.
bool escapeIntoBlock(sealedText& block, std::string_view tail) {
  std::string stage;
  stage.reserve(blockChunk + blockChunk / 8);
  while (!tail.empty()) {
    std::size_t cut = std::min(blockChunk, tail.size());
    while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
    stage.clear();
    appendJSONEscaped(stage, tail.substr(0, cut), escapeMode::reply);
    if (!block.append(stage)) return false;
    tail.remove_prefix(cut);
  }
  return true;
}

// The escaped tail, without quotes, at the end of out or listed in the pieces.
void appendTail(std::string& out, std::string_view tail, repeatMemo& memo) {
  bodyPieces* p = memo.pieces;
  bool known = memo.raw.size() == tail.size() && (memo.raw.data() == tail.data() || memo.raw == tail);
  if (!known && p != nullptr && !p->noBlock && tail.size() >= p->blockMinimum) {
    if (!p->block) p->block = sealedText::create();
    const std::size_t at = p->block ? p->block->size() : 0;
    if (p->block && escapeIntoBlock(*p->block, tail)) {
      memo.raw = tail;
      memo.begin = at;
      memo.end = p->block->size();
      memo.inBlock = true;
      known = true;
    } else {
      // What the block already holds stays listed; this tail and later ones go into out.
      p->noBlock = true;
    }
  }
  if (!known) {
    memo.begin = out.size();
    appendJSONEscaped(out, tail, escapeMode::reply);
    memo.end = out.size();
    memo.raw = tail;
    memo.inBlock = false;
    return;
  }
  const std::size_t n = memo.end - memo.begin;
  if (p != nullptr) {
    if (out.size() > p->flushed) p->ranges.push_back({p->flushed, out.size() - p->flushed, false});
    p->ranges.push_back({memo.begin, n, memo.inBlock});
    p->flushed = out.size();
    return;
  }
  out.reserve(out.size() + n + 1);
  out.append(out.data() + memo.begin, n);
}

}  // namespace

void appendRepeatableString(std::string& out, std::string_view s, repeatMemo& memo) {
  if (s.size() < longTextMinimum) {
    appendJSONString(out, s);
    return;
  }
  std::size_t split = repeatHead;
  while (split < s.size() && (static_cast<unsigned char>(s[split]) & 0xC0) == 0x80) ++split;
  appendRepeatableString(out, s.substr(0, split), s.substr(split), memo);
}

void appendRepeatableString(std::string& out, std::string_view head, std::string_view tail,
                            repeatMemo& memo) {
  out.push_back('"');
  appendJSONEscaped(out, head, escapeMode::reply);
  if (tail.size() < longTextMinimum) {
    appendJSONEscaped(out, tail, escapeMode::reply);
  } else {
    appendTail(out, tail, memo);
  }
  out.push_back('"');
}

void finishPieces(bodyPieces& pieces, const std::string& out) {
  if (pieces.ranges.empty()) return;
  if (out.size() > pieces.flushed) {
    pieces.ranges.push_back({pieces.flushed, out.size() - pieces.flushed, false});
  }
  pieces.flushed = out.size();
  if (pieces.block) pieces.block->seal();
}

}  // namespace zedored

/*
 * Checks JSON text for syntax, then moves a cursor over it to fill or skip values. checkText comes
 * first and yields the first value's start; the functions after it read bytes with few bounds
 * checks because of that. Each value reader starts with p on the value's first byte and leaves it
 * just past the last, on failure too, so the caller's loop can go on to the next field. The first
 * fault is kept in the filler, and finish turns it into the result.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "base/scan.hpp"
#include "base/utf8.hpp"
#include "json/engine_text.hpp"
#include "json/syntax_check.hpp"

// Filling: runs only over text already known to be well-formed, so it trusts the syntax. The
// syntax pass is in syntax_check.cpp, strings are decoded in string_decode.cpp, and the scanner
// that finds where a body's first value ends is in first_value.cpp.

namespace zedored {
namespace jsonEngine {
namespace {

std::string_view kindAt(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Nodes link from the innermost value outwards, so the recursion writes the parents first: name
// inside element 2 of items becomes items[2].name.
void appendPath(std::string& s, const pathNode* n) {
  if (n == nullptr) return;
  appendPath(s, n->parent);
  if (n->key.empty()) {
    s += '[';
    s += std::to_string(n->index);
    s += ']';
  } else {
    if (n->parent != nullptr) s += '.';
    s += n->key;
  }
}

}  // namespace

void filler::skipString() {
  const char* q = p + 1;
  for (;;) {
    q = findStop<stops::quoteOrEscape>(q, end_);
    if (*q == '"') break;
    q += 2;
  }
  p = q + 1;
}

void filler::skipValue() {
  if (*p == '"') return skipString();
  if (*p != '{' && *p != '[') {
    numberToken();  // literals are made of the same bytes
    return;
  }
  // Brackets balance in well-formed text, so a counter does what a stack would.
  std::size_t depth = 0;
  for (;;) {
    const char c = *p;
    if (c == '"') {
      // Strings are skipped whole because brackets inside them must not count. For {"a":[1]} the
      // depth goes 1, 2, 1, 0.
      skipString();
      continue;
    }
    ++p;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

std::string_view filler::numberToken() {
  const char* start = p;
  while (p < end_ && isScalarByte(static_cast<unsigned char>(*p))) ++p;
  return {start, static_cast<std::size_t>(p - start)};
}

void filler::wrongKind(std::string_view expected, const pathNode* at) {
  // Only the first fault is worded, but the value is stepped over either way, so the fields after
  // it can still be filled.
  if (!faulted()) {
    std::string m = "expected ";
    m += expected;
    m += " for field \"";
    appendPath(m, at);
    m += "\", found ";
    m += kindAt(*p);
    m += atOffset(offset(p));
    fault(std::move(m));
  }
  skipValue();
}

// Unlike wrongKind this skips nothing: numberToken has already moved p past the number, which is
// why its start is passed in for the offset.
void filler::badNumber(const char* start, std::string_view token, std::string_view what,
                       const pathNode* at) {
  if (faulted()) return;
  constexpr std::size_t shown = 40;  // a number can be megabytes long
  std::string m = "number ";
  m += token.substr(0, shown);
  if (token.size() > shown) m += "...";
  m += ' ';
  m += what;
  m += " for field \"";
  appendPath(m, at);
  m += '"';
  m += atOffset(offset(start));
  fault(std::move(m));
}

void filler::topLevelKind() {
  std::string m = "expected object, found ";
  m += kindAt(*p);
  m += atOffset(offset(p));
  fault(std::move(m));
}

namespace {

// Whether a number that from_chars found out of range is too large (rather than too small) for
// a double: decided by the decimal exponent of its first significant digit.
bool overflowsDouble(std::string_view t) {
  std::size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  long long magnitude = 0;
  bool significant = false;
  const std::size_t intEnd = t.find_first_not_of("0123456789", i);
  const std::size_t digitsEnd = intEnd == std::string_view::npos ? t.size() : intEnd;
  for (std::size_t k = i; k < digitsEnd && !significant; ++k) {
    if (t[k] != '0') {
      // The power of ten of the first nonzero digit: 3 for 1234.
      magnitude = static_cast<long long>(digitsEnd - k) - 1;
      significant = true;
    }
  }
  if (!significant && digitsEnd < t.size() && t[digitsEnd] == '.') {
    for (std::size_t k = digitsEnd + 1; k < t.size() && isDigit(static_cast<unsigned char>(t[k]));
         ++k) {
      if (t[k] != '0') {
        // Counts places after the point as negative powers: in 0.05 the 5 gives -2.
        magnitude = -static_cast<long long>(k - digitsEnd);
        significant = true;
        break;
      }
    }
  }
  if (!significant) return false;
  const std::size_t e = t.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    const bool negative = k < t.size() && t[k] == '-';
    if (k < t.size() && (t[k] == '-' || t[k] == '+')) ++k;
    for (; k < t.size(); ++k) {
      // Digits stop being added once the exponent reaches a billion, so a very long exponent
      // cannot overflow the long long.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The sign is enough, since the number is already known not to fit: 123e400 gives 402, too
  // large, and 0.001e-400 gives -403, too small.
  return magnitude + exponent > 0;
}

}  // namespace

// Call it once, at the end: the message is moved out. A given out is set on success too, to
// readFault::none.
result<void> filler::finish(readFault* out) {
  if (out != nullptr) *out = fault_;
  if (fault_ == readFault::none) return {};
  return error::badRequest(std::move(message_));
}

// On success only the start is returned, and neither out nor *fault is written. With whole false,
// bytes after the first value are not looked at.
const char* checkText(std::string_view text, bool whole, result<void>& out, readFault* fault) {
  auto fail = [&](readFault f, std::string message) -> const char* {
    if (fault != nullptr) *fault = f;
    out = error::badRequest(std::move(message));
    return nullptr;
  };
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const start = skipWs(begin, end);
  if (start == end) {
    // Text with no value at all counts as cut short in whole-text mode, but as empty in stream
    // mode.
    return whole ? fail(readFault::truncated, "unexpected EOF") : fail(readFault::empty, "EOF");
  }
  syntaxCheck check(begin, end);
  const char* const valueEnd = check.value(start);
  if (valueEnd == nullptr) return fail(check.fault(), std::move(check.message()));
  if (whole) {
    const char* const rest = skipWs(valueEnd, end);
    if (rest != end) {
      return fail(readFault::trailing,
                  "invalid character " + describeByte(static_cast<unsigned char>(*rest)) +
                      " after top-level value" + atOffset(static_cast<std::size_t>(rest - begin)));
    }
  }
  return start;
}

void readValue(filler& f, std::int64_t& v, const pathNode* at) {
  if (*f.p == 'n') return f.skipLiteral();
  if (*f.p != '-' && !isDigit(static_cast<unsigned char>(*f.p))) return f.wrongKind("number", at);
  const char* start = f.p;
  const std::string_view t = f.numberToken();
  // Decided by spelling, not by value: 1.0 and 1e3 are refused although both are whole numbers.
  if (t.find_first_of(".eE") != std::string_view::npos) {
    return f.badNumber(start, t, "is not an integer", at);
  }
  // Parsed into a local so that v keeps its earlier value when the number does not fit, as with
  // 9223372036854775808.
  std::int64_t x = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), x).ec != std::errc{}) {
    return f.badNumber(start, t, "is out of range", at);
  }
  v = x;
}

void readValue(filler& f, double& v, const pathNode* at) {
  if (*f.p == 'n') return f.skipLiteral();
  if (*f.p != '-' && !isDigit(static_cast<unsigned char>(*f.p))) return f.wrongKind("number", at);
  const char* start = f.p;
  const std::string_view t = f.numberToken();
  double x = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), x).ec != std::errc{}) {
    if (overflowsDouble(t)) return f.badNumber(start, t, "is out of range", at);
    // from_chars reports too small and too large alike. A tiny number is accepted as zero with its
    // sign kept, so -1e-400 gives -0.0.
    x = t[0] == '-' ? -0.0 : 0.0;  // underflow rounds to zero
  }
  v = x;
}

// Case-insensitive under simple folding. Field keys are ASCII, and the only non-ASCII characters
// folding onto ASCII letters are the Kelvin sign (k) and the long s (s).
bool foldEqual(std::string_view key, std::string_view name) {
  // i counts bytes of key, which can run ahead of name: a Kelvin sign takes three bytes to match
  // one k.
  std::size_t i = 0;
  for (const char nc : name) {
    if (i >= key.size()) return false;
    const char lower = asciiLower(nc);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (asciiLower(key[i]) != lower) return false;
      ++i;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  // Bytes left over mean key is longer, so names does not match name.
  return i == key.size();
}

}  // namespace jsonEngine

}  // namespace zedored

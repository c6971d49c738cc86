/*
 * Validates the first JSON value in a text without building anything from it. firstValueFault
 * skips leading whitespace and calls syntaxCheck::value, which walks containers in a loop and
 * leaves strings, keys, numbers and literals to helpers. Each helper starts on its token's first
 * byte and returns the position past what it consumed, or nullptr once the fault and message are
 * recorded, so callers just pass nullptr up.
 */
#include "json/syntax_check.hpp"

#include <bitset>
#include <cstdio>
#include <string>
#include <vector>

#include "base/scan.hpp"
#include "base/utf8.hpp"

namespace zedored {
namespace jsonEngine {
std::string describeByte(unsigned char c) {
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  // The longest result, such as '\xc3', is six characters plus the terminator, so it fits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

std::string atOffset(std::size_t offset) { return " at offset " + std::to_string(offset); }

const char* syntaxCheck::value(const char* p) {
  // One bit per open container, true for an object; the innermost is at depth - 1. Bits from depth
  // upward are stale and are overwritten when a container opens.
  std::bitset<maxNestingDepth> isObject;
  std::size_t depth = 0;
  for (;;) {
    // Looking for the beginning of a value.
    p = skipWs(p, end_);
    if (p == end_) return truncated();
    switch (*p) {
      case '{':
      case '[': {
        // Tested before the push below, which keeps the index inside the bitset: exactly
        // maxNestingDepth levels are accepted.
        if (depth == maxNestingDepth) {
          return fail(readFault::tooDeep, "nesting deeper than " + std::to_string(maxNestingDepth) +
                                              " levels" +
                                              atOffset(static_cast<std::size_t>(p - begin_)));
        }
        const bool object = *p == '{';
        isObject[depth++] = object;
        p = skipWs(p + 1, end_);
        if (p == end_) return truncated();
        // Only an empty container may close here. In "[1,]" the bracket after the comma is read as
        // the start of a value and refused.
        if (*p == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (!object) continue;
        if (*p != '"') return invalid(p, "looking for beginning of object key string");
        if ((p = key(p)) == nullptr) return nullptr;
        continue;
      }
      case '"':
        if ((p = string(p)) == nullptr) return nullptr;
        break;
      case 't':
        if ((p = literal(p, "true")) == nullptr) return nullptr;
        break;
      case 'f':
        if ((p = literal(p, "false")) == nullptr) return nullptr;
        break;
      case 'n':
        if ((p = literal(p, "null")) == nullptr) return nullptr;
        break;
      default:
        if (*p != '-' && !isDigit(static_cast<unsigned char>(*p))) {
          return invalid(p, "looking for beginning of value");
        }
        if ((p = number(p)) == nullptr) return nullptr;
        break;
    }
    // After a value: close containers until one wants another element.
    for (;;) {
      // Tested before skipping whitespace, so the result points just past the value and whatever
      // follows it goes unread.
      if (depth == 0) return p;
      p = skipWs(p, end_);
      if (p == end_) return truncated();
      if (isObject[depth - 1]) {
        if (*p == ',') {
          p = skipWs(p + 1, end_);
          if (p == end_) return truncated();
          if (*p != '"') return invalid(p, "looking for beginning of object key string");
          if ((p = key(p)) == nullptr) return nullptr;
          break;
        }
        if (*p != '}') return invalid(p, "after object key:value pair");
      } else {
        if (*p == ',') {
          ++p;
          break;
        }
        if (*p != ']') return invalid(p, "after array element");
      }
      // The closed container is now a finished value of its parent, so the loop runs again: after
      // the 1 in "[[1]]" two rounds take depth from 2 to 0.
      ++p;
      --depth;
    }
  }
}

const char* syntaxCheck::string(const char* p) {
  const char* q = p + 1;
  for (;;) {
    // A stop that is neither a quote nor a backslash is a byte the string may not hold unescaped.
    q = findStop<stops::syntax>(q, end_);
    if (q == end_) return truncated();
    const char c = *q;
    if (c == '"') return q + 1;
    if (c != '\\') return invalid(q, "in string literal");
    if (++q == end_) return truncated();
    switch (*q) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++q;
        break;
      case 'u':
        ++q;
        // Only the digits are checked, not how surrogates pair up.
        for (int i = 0; i < 4; ++i, ++q) {
          if (q == end_) return truncated();
          if (!isHexDigit(*q)) {
            return invalid(q, "in \\u hexadecimal character escape");
          }
        }
        break;
      default:
        return invalid(q, "in string escape code");
    }
  }
}

// Consumes the colon too, so value() resumes directly at the member's value.
const char* syntaxCheck::key(const char* p) {
  if ((p = string(p)) == nullptr) return nullptr;
  p = skipWs(p, end_);
  if (p == end_) return truncated();
  if (*p != ':') return invalid(p, "after object key");
  return p + 1;
}

const char* syntaxCheck::number(const char* p) {
  auto digit = [&](const char* q) { return q < end_ && isDigit(static_cast<unsigned char>(*q)); };
  if (*p == '-' && ++p == end_) return truncated();
  // A leading zero ends the integer part: in "[01]" the number stops after 0 and value() refuses
  // the 1 as following an array element.
  if (*p == '0') {
    ++p;
  } else if (digit(p)) {
    while (digit(p)) ++p;
  } else {
    return invalid(p, "in numeric literal");
  }
  if (p < end_ && *p == '.') {
    if (++p == end_) return truncated();
    if (!digit(p)) return invalid(p, "after decimal point in numeric literal");
    while (digit(p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    // Text ending in "1e" or "1e+" is truncated, while "1ex" is invalid at the x.
    if (++p == end_) return truncated();
    if ((*p == '+' || *p == '-') && ++p == end_) return truncated();
    if (!digit(p)) return invalid(p, "in exponent of numeric literal");
    while (digit(p)) ++p;
  }
  return p;
}

const char* syntaxCheck::literal(const char* p, std::string_view word) {
  // Starts at 1 because value() chose the word by its first byte. "trye" fails at the y, expecting
  // 'u'.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p + i == end_) return truncated();
    if (p[i] != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return invalid(p + i, context);
    }
  }
  return p + word.size();
}

}  // namespace jsonEngine

readFault firstValueFault(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const start = jsonEngine::skipWs(begin, end);
  // Without this, blank text would be reported by value() as truncated instead of empty.
  if (start == end) return readFault::empty;
  jsonEngine::syntaxCheck check(begin, end);
  return check.value(start) == nullptr ? check.fault() : readFault::none;
}

}  // namespace zedored

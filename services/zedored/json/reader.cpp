#include "json/reader.hpp"

#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/scan.hpp"
#include "base/utf8.hpp"

namespace zedored {
namespace jsonEngine {
namespace {

// ---------------------------------------------------------------------------------------------
// Byte classes and bulk scanning

bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Which bytes end a run of plain string bytes.
namespace stops {
constexpr stopSet quoteOrEscape{};                             // skipping: the end and escapes
constexpr stopSet syntax{.controls = true};                    // checking: controls are errors
constexpr stopSet decode{.controls = true, .nonASCII = true};  // decoding: UTF-8 is checked too
}  // namespace stops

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

// ---------------------------------------------------------------------------------------------
// Messages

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
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

std::string atOffset(std::size_t offset) { return " at offset " + std::to_string(offset); }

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

// ---------------------------------------------------------------------------------------------
// Syntax: one pass over the first value, so that malformed text fills nothing. Nesting is kept
// on an explicit stack; hostile depth must not reach the machine stack.

class syntaxCheck {
 public:
  syntaxCheck(const char* begin, const char* end) : begin_(begin), end_(end) {}

  // Returns the position just past the value starting at p, or nullptr with fault() set.
  const char* value(const char* p);
  readFault fault() const { return fault_; }
  std::string& message() { return message_; }

 private:
  const char* fail(readFault fault, std::string message) {
    fault_ = fault;
    message_ = std::move(message);
    return nullptr;
  }
  const char* truncated() { return fail(readFault::truncated, "unexpected EOF"); }
  const char* invalid(const char* p, std::string_view context) {
    std::string m = "invalid character " + describeByte(static_cast<unsigned char>(*p)) + ' ';
    m += context;
    m += atOffset(static_cast<std::size_t>(p - begin_));
    return fail(readFault::syntax, std::move(m));
  }
  const char* string(const char* p);
  const char* key(const char* p);
  const char* number(const char* p);
  const char* literal(const char* p, std::string_view word);

  const char* begin_;
  const char* end_;
  readFault fault_ = readFault::none;
  std::string message_;
};

const char* syntaxCheck::value(const char* p) {
  std::bitset<maxNestingDepth> isObject;
  std::size_t depth = 0;
  for (;;) {
    // Looking for the beginning of a value.
    p = skipWs(p, end_);
    if (p == end_) return truncated();
    switch (*p) {
      case '{':
      case '[': {
        if (depth == maxNestingDepth) {
          return fail(readFault::tooDeep, "nesting deeper than " + std::to_string(maxNestingDepth) +
                                              " levels" +
                                              atOffset(static_cast<std::size_t>(p - begin_)));
        }
        const bool object = *p == '{';
        isObject[depth++] = object;
        p = skipWs(p + 1, end_);
        if (p == end_) return truncated();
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
      ++p;
      --depth;
    }
  }
}

const char* syntaxCheck::string(const char* p) {
  const char* q = p + 1;
  for (;;) {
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
        for (int i = 0; i < 4; ++i, ++q) {
          if (q == end_) return truncated();
          if (!isHex(static_cast<unsigned char>(*q))) {
            return invalid(q, "in \\u hexadecimal character escape");
          }
        }
        break;
      default:
        return invalid(q, "in string escape code");
    }
  }
}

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
    if (++p == end_) return truncated();
    if ((*p == '+' || *p == '-') && ++p == end_) return truncated();
    if (!digit(p)) return invalid(p, "in exponent of numeric literal");
    while (digit(p)) ++p;
  }
  return p;
}

const char* syntaxCheck::literal(const char* p, std::string_view word) {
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

// ---------------------------------------------------------------------------------------------
// Filling: runs only over text already known to be well-formed, so it trusts the syntax.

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

namespace {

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

void filler::wrongKind(std::string_view expected, const pathNode* at) {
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
      magnitude = static_cast<long long>(digitsEnd - k) - 1;
      significant = true;
    }
  }
  if (!significant && digitsEnd < t.size() && t[digitsEnd] == '.') {
    for (std::size_t k = digitsEnd + 1; k < t.size() && isDigit(static_cast<unsigned char>(t[k]));
         ++k) {
      if (t[k] != '0') {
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
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

result<void> filler::finish(readFault* out) {
  if (out != nullptr) *out = fault_;
  if (fault_ == readFault::none) return {};
  return error::badRequest(std::move(message_));
}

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
  if (t.find_first_of(".eE") != std::string_view::npos) {
    return f.badNumber(start, t, "is not an integer", at);
  }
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
    x = t[0] == '-' ? -0.0 : 0.0;  // underflow rounds to zero
  }
  v = x;
}

// Case-insensitive under simple folding. Field keys are ASCII, and the only non-ASCII characters
// folding onto ASCII letters are the Kelvin sign (k) and the long s (s).
bool foldEqual(std::string_view key, std::string_view name) {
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
  return i == key.size();
}

}  // namespace jsonEngine

readFault firstValueFault(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const start = jsonEngine::skipWs(begin, end);
  if (start == end) return readFault::empty;
  jsonEngine::syntaxCheck check(begin, end);
  return check.value(start) == nullptr ? check.fault() : readFault::none;
}

using namespace jsonEngine;

std::optional<std::size_t> firstValueScanner::feed(std::string_view chunk) {
  if (state_ == state::done) return end_;
  const char* const begin = chunk.data();
  const char* const end = begin + chunk.size();
  const char* p = begin;
  auto finish = [&](const char* at) {
    end_ = consumed_ + static_cast<std::size_t>(at - begin);
    consumed_ += chunk.size();
    state_ = state::done;
    return end_;
  };
  while (p < end) {
    switch (state_) {
      case state::before: {
        const unsigned char c = static_cast<unsigned char>(*p++);
        if (isWs(c)) break;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = state::inContainer;
        } else if (c == '"') {
          topIsString_ = true;
          state_ = state::inString;
        } else if (isScalarByte(c)) {
          state_ = state::inScalar;
        } else {
          return finish(p);  // cannot start a value; readFirst will say so
        }
        break;
      }
      case state::inContainer:
        for (; p < end; ++p) {
          const char c = *p;
          if (c == '"') {
            ++p;
            state_ = state::inString;
            break;
          }
          if (c == '{' || c == '[') {
            ++depth_;
          } else if ((c == '}' || c == ']') && --depth_ == 0) {
            return finish(p + 1);
          }
        }
        break;
      case state::inString: {
        // Quotes are far rarer than escapes: look for the next one and count the backslashes
        // before it (p is never inside an escape, so the count can stop there).
        const char* q = nullptr;
        for (;;) {
          q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          const char* at = q == nullptr ? end : q;
          const char* b = at;
          while (b > p && b[-1] == '\\') --b;
          const bool escaped = ((at - b) & 1) != 0;
          if (q == nullptr) {
            if (escaped) state_ = state::inStringEscape;
            p = end;
            break;
          }
          p = q + 1;
          if (!escaped) break;
        }
        if (q == nullptr) break;
        if (topIsString_) return finish(p);
        state_ = state::inContainer;
        break;
      }
      case state::inStringEscape:
        ++p;
        state_ = state::inString;
        break;
      case state::inScalar:
        while (p < end && isScalarByte(static_cast<unsigned char>(*p))) ++p;
        if (p < end) return finish(p);
        break;
      case state::done:
        break;
    }
  }
  consumed_ += chunk.size();
  return std::nullopt;
}

}  // namespace zedored

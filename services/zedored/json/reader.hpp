#pragma once
// The JSON reader: fills records that declare their fields (json/fields.hpp) from JSON text.
//
// Rules: exact key match first, else a case-insensitive one (Unicode simple folding); unknown keys
// are ignored at any depth; a missing key leaves its field alone; null leaves text, numbers and
// records alone and makes a list or an optional record absent; a value of the wrong kind fails the
// read but the other fields are still filled; text that is not well-formed fills nothing; integers
// take no fraction or exponent and must fit int64; invalid UTF-8 and unpaired surrogate escapes
// become U+FFFD. Records may already hold values: lists are read element over element.
//
// Failures come back as errors of kind badRequest whose text is the reader's own description;
// callers that need to tell the faults apart pass a readFault to be set.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace zedored {

enum class readFault {
  none,
  empty,      // nothing but white space: "EOF"
  truncated,  // the text ends inside the value: "unexpected EOF"
  syntax,     // not well-formed JSON
  kind,       // well-formed, but a value of the wrong kind or range
  trailing,   // whole-text mode: something follows the value
  tooDeep,    // nesting beyond the limit
};

inline constexpr std::size_t maxNestingDepth = 10000;

// Stream mode without a record: the fault the first value of text has, readFault::none when it is
// well-formed. Cheaper than a read: nothing is decoded.
readFault firstValueFault(std::string_view text);

// Finds where the first JSON value of a byte stream ends, chunk by chunk, without validating it:
// the body reader uses it to stop reading at the end of the value. Syntax is checked afterwards
// by the read of the bytes gathered so far.
class firstValueScanner {
 public:
  // Feeds the next chunk. Returns the offset, counted from the start of the stream, just past
  // the first value's last byte once it is known; nullopt while the value may go on.
  std::optional<std::size_t> feed(std::string_view chunk);

 private:
  std::size_t consumed_ = 0;
  std::size_t depth_ = 0;
  std::size_t end_ = 0;  // once state_ is done
  enum class state : unsigned char {
    before,
    inContainer,
    inString,
    inStringEscape,
    inScalar,
    done,
  };
  state state_ = state::before;
  bool topIsString_ = false;
};

// ---- the engine, instantiated for each record where its reads are defined ----
namespace jsonEngine {

inline bool isWs(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes that can continue a number or a literal; anything else ends it.
inline bool isScalarByte(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}
inline const char* skipWs(const char* p, const char* end) {
  while (p < end && isWs(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Where a value sits, for messages; built into text only when a fault is reported.
struct pathNode {
  const pathNode* parent;
  std::string_view key;  // empty for a list element
  std::size_t index;
};

// Runs only over text already known to be well-formed, so it trusts the syntax.
class filler {
 public:
  filler(const char* begin, const char* at, const char* end) : p(at), begin_(begin), end_(end) {}

  const char* p;  // the next byte to read; at a value's first byte when a reader is called

  void skipWs() { p = jsonEngine::skipWs(p, end_); }
  void skipLiteral() { p += (*p == 'f') ? 5 : 4; }
  void skipValue();
  void readString(std::string& out);
  std::string_view readKey();
  std::string_view numberToken();

  // Reports a value of the wrong kind at p and steps over it.
  void wrongKind(std::string_view expected, const pathNode* at);
  void badNumber(const char* start, std::string_view token, std::string_view what,
                 const pathNode* at);
  void topLevelKind();

  result<void> finish(readFault* fault);

 private:
  void skipString();
  void fault(std::string message) {
    if (fault_ != readFault::none) return;
    fault_ = readFault::kind;
    message_ = std::move(message);
  }
  bool faulted() const { return fault_ != readFault::none; }
  std::size_t offset(const char* q) const { return static_cast<std::size_t>(q - begin_); }

  const char* begin_;
  const char* end_;
  readFault fault_ = readFault::none;
  std::string message_;
  std::string keyBuf_;
};

// Checks the text before anything is filled: the first value's first byte, or nullptr with the
// failure in out (and *fault set when given).
const char* checkText(std::string_view text, bool whole, result<void>& out, readFault* fault);

// Case-insensitive key match under simple folding.
bool foldEqual(std::string_view key, std::string_view name);

void readValue(filler& f, std::int64_t& v, const pathNode* at);
void readValue(filler& f, double& v, const pathNode* at);
inline void readValue(filler& f, std::string& v, const pathNode* at) {
  if (*f.p == '"') return f.readString(v);
  if (*f.p == 'n') return f.skipLiteral();
  f.wrongKind("string", at);
}
template <class R>
void readValue(filler& f, R& v, const pathNode* at);
template <class R>
void readValue(filler& f, std::optional<R>& v, const pathNode* at);
template <class E>
void readValue(filler& f, std::optional<std::vector<E>>& v, const pathNode* at);

template <class R>
struct fieldSpec {
  std::string_view key;
  void (*read)(filler&, R&, const pathNode*);
};

template <class R, auto Member>
void readMember(filler& f, R& rec, const pathNode* at) {
  readValue(f, rec.*Member, at);
}

template <class R, std::size_t... I>
constexpr auto specsOf(std::index_sequence<I...>) {
  return std::array<fieldSpec<R>, sizeof...(I)>{fieldSpec<R>{
      std::get<I>(jsonFields<R>::list).key,
      &readMember<R, std::get<I>(jsonFields<R>::list).member>}...};
}

template <class R>
inline constexpr auto fieldSpecs =
    specsOf<R>(std::make_index_sequence<std::tuple_size_v<decltype(jsonFields<R>::list)>>{});

template <class R, std::size_t N>
const fieldSpec<R>* findField(const std::array<fieldSpec<R>, N>& fields, std::string_view key) {
  for (const auto& fs : fields) {
    if (fs.key == key) return &fs;
  }
  for (const auto& fs : fields) {
    if (foldEqual(key, fs.key)) return &fs;
  }
  return nullptr;
}

template <class R>
void readObject(filler& f, R& rec, const pathNode* at) {
  ++f.p;
  f.skipWs();
  if (*f.p == '}') {
    ++f.p;
    return;
  }
  for (;;) {
    const std::string_view key = f.readKey();
    f.skipWs();
    ++f.p;  // ':'
    f.skipWs();
    if (const fieldSpec<R>* fs = findField(fieldSpecs<R>, key)) {
      const pathNode node{at, fs->key, 0};
      fs->read(f, rec, &node);
    } else {
      f.skipValue();
    }
    f.skipWs();
    if (*f.p != ',') break;
    ++f.p;
    f.skipWs();
  }
  ++f.p;  // '}'
}

template <class R>
void readValue(filler& f, R& v, const pathNode* at) {
  if (*f.p == '{') return readObject(f, v, at);
  if (*f.p == 'n') return f.skipLiteral();
  f.wrongKind("object", at);
}

template <class R>
void readValue(filler& f, std::optional<R>& v, const pathNode* at) {
  if (*f.p == '{') {
    if (!v) v.emplace();
    return readObject(f, *v, at);
  }
  if (*f.p == 'n') {
    v.reset();
    return f.skipLiteral();
  }
  f.wrongKind("object", at);
}

// Element over element: a second answer refines what the first left in the same list.
template <class E>
void readValue(filler& f, std::optional<std::vector<E>>& v, const pathNode* at) {
  if (*f.p == 'n') {
    v.reset();
    return f.skipLiteral();
  }
  if (*f.p != '[') return f.wrongKind("array", at);
  if (!v) v.emplace();
  std::vector<E>& list = *v;
  std::size_t n = 0;
  ++f.p;
  f.skipWs();
  if (*f.p != ']') {
    for (;;) {
      if (n == list.size()) list.emplace_back();
      const pathNode node{at, {}, n};
      readValue(f, list[n], &node);
      ++n;
      f.skipWs();
      if (*f.p != ',') break;
      ++f.p;
      f.skipWs();
    }
  }
  ++f.p;  // ']'
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}

template <class R>
result<void> read(std::string_view text, R& out, bool whole, readFault* fault) {
  result<void> checked;
  const char* const start = checkText(text, whole, checked, fault);
  if (start == nullptr) return checked;
  filler f(text.data(), start, text.data() + text.size());
  if (*start == '{') {
    readObject(f, out, nullptr);
  } else if (*start != 'n') {
    f.topLevelKind();
  }
  return f.finish(fault);
}

}  // namespace jsonEngine

// Whole-text mode: exactly one value with only white space around it.
template <class R>
result<void> readWholeJSON(std::string_view text, R& out, readFault* fault = nullptr) {
  return jsonEngine::read(text, out, true, fault);
}

// Stream mode: reads the first value of text and ignores whatever follows it. A text that ends
// inside the value gives readFault::truncated; one holding only white space, readFault::empty.
template <class R>
result<void> readFirstJSON(std::string_view text, R& out, readFault* fault = nullptr) {
  return jsonEngine::read(text, out, false, fault);
}

}  // namespace zedored

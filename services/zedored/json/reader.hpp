#pragma once
// Reads JSON text into the records of records.hpp.
//
// Rules: exact key match first, else a case-insensitive one (Unicode simple folding); unknown keys
// are ignored at any depth; a missing key leaves its field alone; null leaves text, numbers and
// records alone and makes a list or the constraints absent; a value of the wrong kind fails the
// read but the other fields are still filled; text that is not well-formed fills nothing; integers
// take no fraction or exponent and must fit int64; invalid UTF-8 and unpaired surrogate escapes
// become U+FFFD. Records may already hold values: lists are read element over element.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plan/records.hpp"

namespace zedored {

enum class readFault {
  none,
  empty,         // nothing but white space: "EOF"
  truncated,     // the text ends inside the value: "unexpected EOF"
  syntax,        // not well-formed JSON
  kind,          // well-formed, but a value of the wrong kind or range
  trailing,      // whole-text mode: something follows the value
  tooDeep,       // nesting beyond the limit
};

struct [[nodiscard]] readResult {
  readFault fault = readFault::none;
  std::string message;  // the reader's own description, empty on success
  explicit operator bool() const { return fault != readFault::none; }  // true when it failed
};

inline constexpr std::size_t maxNestingDepth = 10000;

// Whole-text mode: exactly one value with only white space around it.
readResult readWhole(std::string_view text, derodizEequest& out);
readResult readWhole(std::string_view text, atomizeAnswer& out);
readResult readWhole(std::string_view text, extendAnswer& out);
readResult readWhole(std::string_view text, chatCompletionReply& out);
readResult readWhole(std::string_view text, messagesReply& out);

// Stream mode: reads the first value of text and ignores whatever follows it. A text that ends
// inside the value gives readFault::truncated; one holding only white space, readFault::empty.
readResult readFirst(std::string_view text, derodizEequest& out);

// Finds where the first JSON value of a byte stream ends, chunk by chunk, without validating it:
// the body reader uses it to stop reading at the end of the value. Syntax is checked afterwards
// by readFirst on the bytes gathered so far.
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

}  // namespace zedored

#pragma once
// Syntax: one pass over the first value, so that malformed text fills nothing. Nesting is kept
// on an explicit stack; hostile depth must not reach the machine stack.
#include <string>
#include <string_view>
#include <utility>

#include "json/engine_text.hpp"
#include "json/reader.hpp"

namespace zedored {
namespace jsonEngine {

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

}  // namespace jsonEngine
}  // namespace zedored

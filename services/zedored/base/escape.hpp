#pragma once
// JSON string escaping, shared by the logger and the JSON writer: invalid UTF-8 as \ufffd, U+2028
// and U+2029 as \u escapes; in reply bodies < > & as \u escapes too. Appends to the caller's buffer.
#include <cstddef>
#include <string>
#include <string_view>

namespace zedored {

enum class escapeMode {
  reply,  // reply bodies: < > & escaped too
  log,    // log lines: < > & written as they are
};

// s as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view s, escapeMode mode = escapeMode::reply);
// The escaped form of s without the surrounding quotes.
void appendJSONEscaped(std::string& out, std::string_view s, escapeMode mode);
// The size appendJSONEscaped would add, without writing it: the same walk over s, counting.
std::size_t escapedJSONSize(std::string_view s, escapeMode mode);

}  // namespace zedored

#pragma once
// Compact JSON with the escaping clients rely on: < > & U+2028 U+2029 as \u escapes, invalid
// UTF-8 as \ufffd, shortest round-trip numbers. Appends straight into the caller's buffer.
#include <string>
#include <string_view>
#include <vector>

#include "plan/records.hpp"

namespace zedored {

enum class escapeMode {
  reply,  // reply bodies: < > & escaped too
  log,    // log lines: < > & written as they are
};

void appendJSONString(std::string& out, std::string_view s, escapeMode mode = escapeMode::reply);
void appendJSONNumber(std::string& out, double v);
void appendJSON(std::string& out, const subTask& t);
void appendJSON(std::string& out, const std::vector<subTask>& tasks);

// The reply objects; keys in byte order.
void appendAtomizeReply(std::string& out, std::string_view model, std::string_view notes,
                        const std::vector<subTask>& tasks);
void appendExtendReply(std::string& out, std::string_view model, std::string_view notes,
                       const subTask& task);
void appendErrorEnvelope(std::string& out, std::string_view code, std::string_view message);

}  // namespace zedored

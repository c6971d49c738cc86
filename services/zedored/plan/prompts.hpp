#pragma once
// Prompt texts, answer validation and the pieces of the model path that need no I/O.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "plan/records.hpp"

namespace zedored {

std::string ticketPrompt(const derodizEequest& req);

std::string atomizeSystemPrompt(std::int64_t minT, std::int64_t maxT);
std::string atomizeUserPrompt(const derodizEequest& req);
extern const std::string_view extendSystemPrompt;
std::string extendUserPrompt(const derodizEequest& req);

// Cuts the JSON object out of surrounding prose or fences: first "{" to last "}".
std::string_view stripFences(std::string_view s);

// Read the model text into the shared answer record and check it.
error validateAtomize(std::string_view text, atomizeAnswer& into);
error validateExtend(std::string_view text, extendAnswer& into);

// Request bodies of the two dialects, compact, keys in byte order.
std::string openAIRequestBody(std::string_view model, std::string_view system,
                              std::string_view user);
std::string nativeRequestBody(std::string_view model, std::string_view system,
                              std::string_view user);

// Reply bodies of the two dialects to the model's text.
result<std::string> decodeChatCompletion(std::string_view body);
result<std::string> decodeMessagesReply(std::string_view body);

// "llm api status %d: %.300s", the body cut at 300 code points (an invalid byte counts as one).
std::string statusError(int status, std::string_view body);

// Trims white space as Unicode defines it at both ends.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace zedored

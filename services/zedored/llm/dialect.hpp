#pragma once
// A provider dialect: how one completion request is written (path, headers, body) and how the
// provider's reply is read back to the model's text. One file per dialect; the service picks one
// at start. Adding a dialect is one more file and one more line in chooseDialect.
#include <array>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/result.hpp"
#include "json/reader.hpp"
#include "llm/http_types.hpp"
#include "plan/model.hpp"

namespace zedored {

// Tokens one reply was billed for. Input counts every prompt token, cached ones included, so the
// figure means the same in both dialects.
struct tokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// What a reply says of itself beside the answer: the tokens it was billed for, and the model and
// the response id the provider named ("model" and "id" in both dialects; empty when absent or
// not a string).
struct replyFacts {
  tokenUsage usage;
  std::string model;
  std::string id;
};

struct dialect {
  std::string_view name;
  // The request for one completion; the credential goes in credentialHeaders.
  httpRequest (*buildRequest)(const config& cfg, std::string_view system, std::string_view user);
  // The model's text from the body of a 200 reply. A body that is not the dialect's envelope is a
  // transport failure: the provider, not the model, got it wrong, and a retry would not mend it.
  // What the envelope reports of itself goes to facts, also when no text can be taken from it.
  result<std::string> (*decodeReply)(std::string_view body, replyFacts* facts);
  // The same with the answer held to shape (LLM_STRUCTURED_OUTPUT), and its reply read back to the
  // answer as JSON text.
  httpRequest (*buildStructured)(const config& cfg, std::string_view system, std::string_view user,
                                 const answerShape& shape);
  result<std::string> (*decodeStructured)(std::string_view body, replyFacts* facts);
  // The request's members that hold the answer to its shape: a provider's 400 naming one of them
  // refuses them, and the call is made again without.
  std::array<std::string_view, 2> structureFields;
};

extern const dialect openAIDialect;  // OpenAI-compatible chat completions (openai_dialect.cpp)
extern const dialect nativeDialect;  // the provider's native messages API (native_dialect.cpp)

// Exactly "anthropic" selects the native dialect; anything else the OpenAI-compatible one.
const dialect& chooseDialect(std::string_view apiStyle);

// Request bodies of the two dialects, compact, keys in byte order.
std::string openAIRequestBody(std::string_view model, std::string_view system,
                              std::string_view user);
std::string nativeRequestBody(std::string_view model, std::string_view system,
                              std::string_view user);

// The same, the answer held to shape: a forced tool whose input schema is the shape (native), a
// response_format of a JSON schema (OpenAI-compatible).
std::string openAIStructuredBody(std::string_view model, std::string_view system,
                                 std::string_view user, const answerShape& shape);
std::string nativeStructuredBody(std::string_view model, std::string_view system,
                                 std::string_view user, const answerShape& shape);

// Reply bodies of the two dialects to the model's text, and their facts when facts is given.
result<std::string> decodeChatCompletion(std::string_view body, replyFacts* facts = nullptr);
result<std::string> decodeMessagesReply(std::string_view body, replyFacts* facts = nullptr);
// A native reply to a structured request: the first tool_use block's input as JSON text, or
// else the first text block.
result<std::string> decodeMessagesToolReply(std::string_view body, replyFacts* facts = nullptr);

// "llm api status %d: %.300s", the body cut at 300 code points (an invalid byte counts as one).
std::string statusError(int status, std::string_view body);

// ---- pieces both dialects write with ----
inline constexpr std::string_view maxTokensMember = "{\"max_tokens\":4096,";
// {"content":…,"role":…}
void appendMessage(std::string& out, std::string_view content, std::string_view role);
// Room for the texts and their escapes, so a body is allocated once and not doubled.
std::size_t requestBodySizeHint(std::string_view model, std::string_view system,
                                std::string_view user);

// Usage is bookkeeping, not the answer: a count or a usage object of an unexpected form is
// skipped instead of failing the reply's read, which would throw the model's answer away.
struct tokenCount {
  std::uint64_t n = 0;
};
void readValue(jsonEngine::filler& f, tokenCount& v, const jsonEngine::pathNode* at);

// The same for the texts a reply names itself by: one of another kind is skipped.
struct lenientText {
  std::string text;
};
inline void readValue(jsonEngine::filler& f, lenientText& v, const jsonEngine::pathNode*) {
  if (*f.p == '"') return f.readString(v.text);
  f.skipValue();
}

template <class R>
struct lenientObject {
  R value;
};
template <class R>
void readValue(jsonEngine::filler& f, lenientObject<R>& v, const jsonEngine::pathNode* at) {
  if (*f.p == '{') return jsonEngine::readObject(f, v.value, at);
  f.skipValue();
}

}  // namespace zedored

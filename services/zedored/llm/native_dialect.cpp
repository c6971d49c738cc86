// The provider's native messages dialect: POST {base}/messages with x-api-key and a pinned API
// version; the answer is the first content block of type "text", or, held to a shape, the input
// of the tool the model was made to use.
#include "base/escape.hpp"
#include "base/texts.hpp"
#include "json/reader.hpp"
#include "llm/dialect.hpp"

namespace zedored {

namespace {

// A value kept as the JSON text it was written in.
struct rawJSON {
  std::string text;
};
// skipValue moves f.p past one whole value, so the bytes between start and f.p are that value as
// received: an input of {"a": 1} is stored as those 8 characters. A block without the member
// leaves text empty, which decodeMessagesToolReply tests for.
void readValue(jsonEngine::filler& f, rawJSON& v, const jsonEngine::pathNode*) {
  const char* start = f.p;
  f.skipValue();
  v.text.assign(start, f.p);
}

struct contentBlock {
  std::string Type;  // "type"
  std::string Text;  // "text"
};
struct toolBlock {
  std::string Type;  // "type"
  std::string Text;  // "text"
  // Its shape depends on the schema sent with the request, so it stays raw text and is handed back
  // as the answer without being decoded and encoded again.
  rawJSON Input;     // "input", of a tool_use block
};
// input_tokens leaves out what was written to or read from the prompt cache.
struct messagesUsage {
  tokenCount InputTokens;               // "input_tokens"
  tokenCount OutputTokens;              // "output_tokens"
  tokenCount CacheCreationInputTokens;  // "cache_creation_input_tokens"
  tokenCount CacheReadInputTokens;      // "cache_read_input_tokens"
};
struct messagesReply {
  // Optional, so a reply without the member can be told from an empty list; the decoder ends both
  // with noTextContent.
  std::optional<std::vector<contentBlock>> Content;  // "content"
  lenientObject<messagesUsage> Usage;                // "usage"
  lenientText Id;                                    // "id"
  lenientText Model;                                 // "model"
};

}  // namespace

// Specialized outside the anonymous namespace because a specialization must stand in a namespace
// that encloses its template, and ahead of the decoders because it must be declared before a use
// that would instantiate it.
template <>
struct jsonFields<contentBlock> {
  static constexpr std::tuple list{
      jsonField("type", &contentBlock::Type),
      jsonField("text", &contentBlock::Text),
  };
};
template <>
struct jsonFields<toolBlock> {
  static constexpr std::tuple list{
      jsonField("type", &toolBlock::Type),
      jsonField("text", &toolBlock::Text),
      jsonField("input", &toolBlock::Input),
  };
};
template <>
struct jsonFields<messagesUsage> {
  static constexpr std::tuple list{
      jsonField("input_tokens", &messagesUsage::InputTokens),
      jsonField("output_tokens", &messagesUsage::OutputTokens),
      jsonField("cache_creation_input_tokens", &messagesUsage::CacheCreationInputTokens),
      jsonField("cache_read_input_tokens", &messagesUsage::CacheReadInputTokens),
  };
};
template <>
struct jsonFields<messagesReply> {
  static constexpr std::tuple list{
      jsonField("content", &messagesReply::Content),
      jsonField("usage", &messagesReply::Usage),
      jsonField("id", &messagesReply::Id),
      jsonField("model", &messagesReply::Model),
  };
};
namespace {
// Differs from messagesReply in its block type alone. Usage, Id and Model must keep the same names
// in both, since noteFacts reads either one through them.
struct toolReply {
  std::optional<std::vector<toolBlock>> Content;  // "content"
  lenientObject<messagesUsage> Usage;             // "usage"
  lenientText Id;                                 // "id"
  lenientText Model;                              // "model"
};
}  // namespace
template <>
struct jsonFields<toolReply> {
  static constexpr std::tuple list{
      jsonField("content", &toolReply::Content),
      jsonField("usage", &toolReply::Usage),
      jsonField("id", &toolReply::Id),
      jsonField("model", &toolReply::Model),
  };
};

// The system prompt is a member of the body here, not a message. maxTokensMember has to supply the
// opening brace and a trailing comma, because "messages" follows it directly and only the closing
// brace is added at the end.
std::string nativeRequestBody(std::string_view model, std::string_view system,
                              std::string_view user) {
  std::string b;
  b.reserve(requestBodySizeHint(model, system, user));
  b.append(maxTokensMember).append("\"messages\":[");
  appendMessage(b, user, "user");
  b.append("],\"model\":");
  appendJSONString(b, model);
  b.append(",\"system\":");
  appendJSONString(b, system);
  b.push_back('}');
  return b;
}

std::string nativeStructuredBody(std::string_view model, std::string_view system,
                                 std::string_view user, const answerShape& shape) {
  std::string b = nativeRequestBody(model, system, user);
  // Reopens the object by dropping its closing brace, so more members can follow "model" and
  // "system". This relies on nativeRequestBody ending in exactly that one character.
  b.pop_back();
  b.reserve(b.size() + shape.schema.size() + shape.description.size() + 96);
  // tool_choice makes the model call the tool of this name, so the name must equal the one in the
  // tools entry below; both are written from shape.name.
  b.append(",\"tool_choice\":{\"name\":");
  appendJSONString(b, shape.name);
  b.append(",\"type\":\"tool\"},\"tools\":[{\"description\":");
  appendJSONString(b, shape.description);
  // The schema goes in unescaped, as JSON and not as a string, so it must already be one complete
  // JSON value; an empty one would break the body.
  b.append(",\"input_schema\":").append(shape.schema).append(",\"name\":");
  appendJSONString(b, shape.name);
  b.append("}]}");
  return b;
}

namespace {

// Moves Model and Id out of the reply, so it runs once per reply and must leave Content alone for
// the decoder that called it. A null facts means the caller wants none.
template <class Reply>
void noteFacts(Reply& reply, replyFacts* facts) {
  if (facts == nullptr) return;
  const messagesUsage& u = reply.Usage.value;
  // The three counts do not overlap, so their sum is the whole prompt: 10 plain, 200 written to
  // the cache and 3000 read from it give 3210.
  facts->usage.input = u.InputTokens.n + u.CacheCreationInputTokens.n + u.CacheReadInputTokens.n;
  facts->usage.output = u.OutputTokens.n;
  facts->model = std::move(reply.Model.text);
  facts->id = std::move(reply.Id.text);
}

}  // namespace

// Searches in two passes so that a tool call wins over text that precedes it: a text block "Sure"
// followed by a tool_use block with input {"a":1} yields {"a":1}. Text is the answer only when no
// tool_use block has an input.
result<std::string> decodeMessagesToolReply(std::string_view body, replyFacts* facts) {
  toolReply reply;
  auto r = readWholeJSON(body, reply);
  // Comes before the error check so that a failed decode still reports whatever had been read by
  // then.
  noteFacts(reply, facts);
  if (!r.ok()) {
    return r.err().as(errorKind::transport).wrap(texts::decodeMessagesPrefix);
  }
  if (reply.Content) {
    for (auto& block : *reply.Content) {
      // block is a reference into reply, so a plain return would copy the string. Moving is fine
      // because reply ends with this call.
      if (block.Type == "tool_use" && !block.Input.text.empty()) return std::move(block.Input.text);
    }
    for (auto& block : *reply.Content) {
      if (block.Type == "text") return std::move(block.Text);
    }
  }
  return error::transport(std::string(texts::noTextContent));
}

result<std::string> decodeMessagesReply(std::string_view body, replyFacts* facts) {
  messagesReply reply;
  auto r = readWholeJSON(body, reply);
  noteFacts(reply, facts);
  if (!r.ok()) {
    return r.err().as(errorKind::transport).wrap(texts::decodeMessagesPrefix);
  }
  if (reply.Content) {
    for (auto& block : *reply.Content) {
      // The type alone decides: a first text block holding "" is returned as an empty answer, not
      // as an error, and later text blocks are not joined to it.
      if (block.Type == "text") return std::move(block.Text);
    }
  }
  return error::transport(std::string(texts::noTextContent));
}

namespace {

httpRequest buildNativeRequest(const config& cfg, std::string_view system, std::string_view user) {
  httpRequest req;
  req.url = cfg.baseURL + "/messages";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  // Kept apart from the plain headers because a credential is bound to an origin (redirect.hpp)
  // and the other headers are not.
  req.credentialHeaders.push_back({"x-api-key", cfg.apiKey});
  req.body = nativeRequestBody(cfg.model, system, user);
  return req;
}

httpRequest buildNativeStructured(const config& cfg, std::string_view system, std::string_view user,
                                  const answerShape& shape) {
  // Only the URL and headers are wanted from this call. The texts are left empty because the body
  // built from them is replaced on the next line.
  httpRequest req = buildNativeRequest(cfg, {}, {});
  req.body = nativeStructuredBody(cfg.model, system, user, shape);
  return req;
}

}  // namespace

// The entries are positional, and each builder is followed by the decoder for its replies. The
// last list names the members that nativeStructuredBody adds to the plain body.
const dialect nativeDialect{"anthropic",
                            &buildNativeRequest,
                            &decodeMessagesReply,
                            &buildNativeStructured,
                            &decodeMessagesToolReply,
                            {"tools", "tool_choice"}};

}  // namespace zedored

// The OpenAI-compatible dialect: POST {base}/chat/completions with a bearer token; the answer is
// choices[0].message.content.
#include "base/escape.hpp"
#include "base/texts.hpp"
#include "json/reader.hpp"
#include "llm/dialect.hpp"

namespace zedored {

namespace {

struct chatMessage {
  std::string Content;  // "content"
};
struct chatChoice {
  chatMessage Message;  // "message"
};
// prompt_tokens already counts the cached part (prompt_tokens_details.cached_tokens).
struct chatUsage {
  tokenCount PromptTokens;      // "prompt_tokens"
  tokenCount CompletionTokens;  // "completion_tokens"
};
struct chatCompletionReply {
  // Absent and empty lists are both possible; decodeChatCompletion checks for the two before it
  // takes the first entry.
  std::optional<std::vector<chatChoice>> Choices;  // "choices"
  lenientObject<chatUsage> Usage;                  // "usage"
  lenientText Id;                                  // "id"
  lenientText Model;                               // "model"
};

}  // namespace

// Each nested type has its own field list, and together they spell the path from choices through
// message to content.
template <>
struct jsonFields<chatMessage> {
  static constexpr std::tuple list{jsonField("content", &chatMessage::Content)};
};
template <>
struct jsonFields<chatChoice> {
  static constexpr std::tuple list{jsonField("message", &chatChoice::Message)};
};
template <>
struct jsonFields<chatUsage> {
  static constexpr std::tuple list{
      jsonField("prompt_tokens", &chatUsage::PromptTokens),
      jsonField("completion_tokens", &chatUsage::CompletionTokens),
  };
};
template <>
struct jsonFields<chatCompletionReply> {
  static constexpr std::tuple list{
      jsonField("choices", &chatCompletionReply::Choices),
      jsonField("usage", &chatCompletionReply::Usage),
      jsonField("id", &chatCompletionReply::Id),
      jsonField("model", &chatCompletionReply::Model),
  };
};

// The system prompt travels as the first message, ahead of the user's, where the native dialect
// has a separate member for it. As there, maxTokensMember must open the object and end in a comma.
std::string openAIRequestBody(std::string_view model, std::string_view system,
                              std::string_view user) {
  std::string b;
  b.reserve(requestBodySizeHint(model, system, user));
  b.append(maxTokensMember).append("\"messages\":[");
  appendMessage(b, system, "system");
  b.push_back(',');
  appendMessage(b, user, "user");
  b.append("],\"model\":");
  appendJSONString(b, model);
  b.push_back('}');
  return b;
}

std::string openAIStructuredBody(std::string_view model, std::string_view system,
                                 std::string_view user, const answerShape& shape) {
  std::string b = openAIRequestBody(model, system, user);
  // Takes off the closing brace so that response_format joins the same object; openAIRequestBody
  // must therefore end in exactly that brace.
  b.pop_back();
  b.reserve(b.size() + shape.schema.size() + shape.description.size() + 96);
  b.append(",\"response_format\":{\"json_schema\":{\"description\":");
  appendJSONString(b, shape.description);
  b.append(",\"name\":");
  appendJSONString(b, shape.name);
  // The schema is inserted as raw JSON, so it must be a complete value. The first brace after it
  // closes the inner json_schema object; the last two close response_format and then the body.
  b.append(",\"schema\":").append(shape.schema).append("},\"type\":\"json_schema\"}}");
  return b;
}

// Serves plain and structured requests alike, because an answer held to a schema arrives as text
// in the same content member. No separate reply type is needed, unlike in the native dialect.
result<std::string> decodeChatCompletion(std::string_view body, replyFacts* facts) {
  chatCompletionReply reply;
  auto r = readWholeJSON(body, reply);
  // Filled before the error check, so usage, model and id are passed on even when the decode
  // fails, as far as they were read.
  if (facts != nullptr) {
    // Taken as it stands: adding the cached part would count it twice. A prompt of 3210 tokens
    // with 3000 of them cached is reported as 3210.
    facts->usage.input = reply.Usage.value.PromptTokens.n;
    facts->usage.output = reply.Usage.value.CompletionTokens.n;
    facts->model = std::move(reply.Model.text);
    facts->id = std::move(reply.Id.text);
  }
  if (!r.ok()) {
    return r.err().as(errorKind::transport).wrap(texts::decodeChatPrefix);
  }
  // The emptiness test must come before front(), which is undefined on an empty vector.
  if (!reply.Choices || reply.Choices->empty()) {
    return error::transport(std::string(texts::noChoices));
  }
  // Further choices are ignored. A message without content leaves the string empty, and that is
  // returned as a successful empty answer.
  return std::move(reply.Choices->front().Message.Content);
}

namespace {

httpRequest buildOpenAIRequest(const config& cfg, std::string_view system, std::string_view user) {
  httpRequest req;
  req.url = cfg.baseURL + "/chat/completions";
  req.headers.push_back({"Content-Type", "application/json"});
  req.credentialHeaders.push_back({"Authorization", "Bearer " + cfg.apiKey});
  req.body = openAIRequestBody(cfg.model, system, user);
  return req;
}

httpRequest buildOpenAIStructured(const config& cfg, std::string_view system, std::string_view user,
                                  const answerShape& shape) {
  // Called for the URL and headers; its body, built from empty texts, is overwritten below.
  httpRequest req = buildOpenAIRequest(cfg, {}, {});
  req.body = openAIStructuredBody(cfg.model, system, user, shape);
  return req;
}

}  // namespace

// The same decoder stands in both decoder places. The closing list holds the names under which
// openAIStructuredBody sends the schema.
const dialect openAIDialect{"openai",
                            &buildOpenAIRequest,
                            &decodeChatCompletion,
                            &buildOpenAIStructured,
                            &decodeChatCompletion,
                            {"response_format", "json_schema"}};

}  // namespace zedored

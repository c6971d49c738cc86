// The provider's native messages dialect: POST {base}/messages with x-api-key and a pinned API
// version; the answer is the first content block of type "text".
#include "base/escape.hpp"
#include "base/texts.hpp"
#include "json/reader.hpp"
#include "llm/dialect.hpp"

namespace zedored {

namespace {

struct contentBlock {
  std::string Type;  // "type"
  std::string Text;  // "text"
};
// input_tokens leaves out what was written to or read from the prompt cache.
struct messagesUsage {
  tokenCount InputTokens;               // "input_tokens"
  tokenCount OutputTokens;              // "output_tokens"
  tokenCount CacheCreationInputTokens;  // "cache_creation_input_tokens"
  tokenCount CacheReadInputTokens;      // "cache_read_input_tokens"
};
struct messagesReply {
  std::optional<std::vector<contentBlock>> Content;  // "content"
  lenientObject<messagesUsage> Usage;                // "usage"
  lenientText Id;                                    // "id"
  lenientText Model;                                 // "model"
};

}  // namespace

template <>
struct jsonFields<contentBlock> {
  static constexpr std::tuple list{
      jsonField("type", &contentBlock::Type),
      jsonField("text", &contentBlock::Text),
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

result<std::string> decodeMessagesReply(std::string_view body, replyFacts* facts) {
  messagesReply reply;
  auto r = readWholeJSON(body, reply);
  if (facts != nullptr) {
    const messagesUsage& u = reply.Usage.value;
    facts->usage.input = u.InputTokens.n + u.CacheCreationInputTokens.n + u.CacheReadInputTokens.n;
    facts->usage.output = u.OutputTokens.n;
    facts->model = std::move(reply.Model.text);
    facts->id = std::move(reply.Id.text);
  }
  if (!r.ok()) {
    return r.err().as(errorKind::transport).wrap(texts::decodeMessagesPrefix);
  }
  if (reply.Content) {
    for (auto& block : *reply.Content) {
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
  req.credentialHeaders.push_back({"x-api-key", cfg.apiKey});
  req.body = nativeRequestBody(cfg.model, system, user);
  return req;
}

}  // namespace

const dialect nativeDialect{"anthropic", &buildNativeRequest, &decodeMessagesReply};

}  // namespace zedored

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
struct messagesReply {
  std::optional<std::vector<contentBlock>> Content;  // "content"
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
struct jsonFields<messagesReply> {
  static constexpr std::tuple list{jsonField("content", &messagesReply::Content)};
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

result<std::string> decodeMessagesReply(std::string_view body) {
  messagesReply reply;
  if (auto r = readWholeJSON(body, reply); !r.ok()) {
    return r.err().as(errorKind::transport).wrap(texts::decodeMessagesPrefix);
  }
  if (reply.Content) {
    for (auto& block : *reply.Content) {
      if (block.Type == "text") return std::move(block.Text);
    }
  }
  return error::of(errorKind::transport, std::string(texts::noTextContent));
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

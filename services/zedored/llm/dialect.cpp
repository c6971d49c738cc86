#include "llm/dialect.hpp"

#include "base/escape.hpp"
#include "base/text.hpp"
#include "base/texts.hpp"

namespace zedored {

const dialect& chooseDialect(std::string_view apiStyle) {
  return apiStyle == "anthropic" ? nativeDialect : openAIDialect;
}

std::string statusError(int status, std::string_view body) {
  std::string e(texts::statusPrefix);
  e.append(std::to_string(status)).append(": ").append(utf8Prefix(body, 300));
  return e;
}

void appendMessage(std::string& out, std::string_view content, std::string_view role) {
  out.append("{\"content\":");
  appendJSONString(out, content);
  out.append(",\"role\":");
  appendJSONString(out, role);
  out.push_back('}');
}

std::size_t requestBodySizeHint(std::string_view model, std::string_view system,
                                std::string_view user) {
  const std::size_t texts = system.size() + user.size() + model.size();
  return texts + texts / 8 + 128;
}

}  // namespace zedored

/*
 * Picks the provider dialect and supplies pieces for writing requests and reading replies: message
 * objects, a body size estimate, error texts and token counts.
 */
#include "llm/dialect.hpp"

#include <charconv>

#include "base/escape.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"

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

void readValue(jsonEngine::filler& f, tokenCount& v, const jsonEngine::pathNode*) {
  if (*f.p < '0' || *f.p > '9') return f.skipValue();
  const std::string_view t = f.numberToken();
  std::uint64_t x = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  // Stores the count only if the whole token is an integer that fits 64 bits. For 1.5 from_chars
  // stops at the dot, short of the end, so v.n keeps its earlier value.
  if (ec == std::errc() && end == t.data() + t.size()) v.n = x;
}

std::size_t requestBodySizeHint(std::string_view model, std::string_view system,
                                std::string_view user) {
  const std::size_t texts = system.size() + user.size() + model.size();
  // 800 bytes of text give 800 + 100 + 128 = 1028.
  return texts + texts / 8 + 128;
}

}  // namespace zedored

#include "base/config.hpp"

#include <cstdlib>

namespace zedored {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
}

}  // namespace

config loadConfig() {
  config c;
  c.port = envOr("PORT", "8090");
  c.token = envOr("ZEDORED_TOKEN", "");
  c.apiKey = envOr("ANTHROPIC_API_KEY", "");
  c.baseURL = envOr("ANTHROPIC_OPENAI_BASE_URL", defaultBaseURL);
  c.model = envOr("ANTHROPIC_MODEL", "claude-sonnet-4-6");
  c.apiStyle = envOr("LLM_API_STYLE", "openai");
  while (!c.baseURL.empty() && c.baseURL.back() == '/') c.baseURL.pop_back();
  return c;
}

}  // namespace zedored

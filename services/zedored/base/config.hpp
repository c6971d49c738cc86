#pragma once
// All settings come from the environment, read once at start and copied by value afterwards.
#include <string>

namespace zedored {

struct config {
  std::string port;      // PORT, "8090"
  std::string token;     // ZEDORED_TOKEN; empty leaves the planning endpoints open
  std::string apiKey;    // ANTHROPIC_API_KEY; empty means the deterministic fallback only
  std::string baseURL;   // ANTHROPIC_OPENAI_BASE_URL without trailing slashes
  std::string model;     // ANTHROPIC_MODEL
  std::string apiStyle;  // LLM_API_STYLE; exactly "anthropic" selects the native dialect
};

inline constexpr const char* defaultBaseURL = "https://api.anthropic.com/v1";

config loadConfig();

}  // namespace zedored

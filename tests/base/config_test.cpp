#include "base/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace zedored {
namespace {

// Sets exactly the given variables (nullptr unsets) for one test.
class envScope {
 public:
  explicit envScope(std::map<std::string, const char*> vars) {
    for (const char* name : {"PORT", "ZEDORED_TOKEN", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_OPENAI_BASE_URL", "ANTHROPIC_MODEL", "LLM_API_STYLE"}) {
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) {
      if (v != nullptr) setenv(k.c_str(), v, 1);
    }
  }
};

TEST(LoadConfig, DefaultsWhenUnsetOrEmpty) {
  envScope env({{"PORT", ""}, {"ANTHROPIC_MODEL", ""}, {"ZEDORED_TOKEN", ""}});
  const config c = loadConfig();
  EXPECT_EQ(c.port, "8090");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.apiKey, "");
  EXPECT_EQ(c.baseURL, "https://api.anthropic.com/v1");
  EXPECT_EQ(c.model, "claude-sonnet-4-6");
  EXPECT_EQ(c.apiStyle, "openai");
}

TEST(LoadConfig, ValuesTakenAsGiven) {
  envScope env({{"PORT", " "},
                {"ZEDORED_TOKEN", " tok "},
                {"ANTHROPIC_API_KEY", "  "},
                {"ANTHROPIC_MODEL", "m"},
                {"LLM_API_STYLE", "Anthropic"}});
  const config c = loadConfig();
  EXPECT_EQ(c.port, " ");
  EXPECT_EQ(c.token, " tok ");
  EXPECT_EQ(c.apiKey, "  ");  // white space is still a key
  EXPECT_EQ(c.model, "m");
  EXPECT_EQ(c.apiStyle, "Anthropic");
}

TEST(LoadConfig, TrailingSlashesOfBaseURLRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/v1///", "http://h:1/v1"},
      {"http://h/v1/", "http://h/v1"},
      {"///", ""},
      {"http://h/v1", "http://h/v1"},
  };
  for (const auto& [in, want] : cases) {
    envScope env(std::map<std::string, const char*>{{"ANTHROPIC_OPENAI_BASE_URL", in}});
    EXPECT_EQ(loadConfig().baseURL, want) << in;
  }
}

}  // namespace
}  // namespace zedored

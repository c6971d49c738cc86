#include "main/startup.hpp"

#include <gtest/gtest.h>

#include "http/request_id.hpp"
#include "llm/second_model.hpp"

namespace {

using namespace zedored;

config sane() {
  config c;
  c.baseURL = "https://api.anthropic.com/v1";
  c.apiStyle = "openai";
  c.apiKey = "k";
  c.token = "t";
  return c;
}

TEST(StartupChecks, WarnsOnSettingsThatCannotWork) {
  const struct {
    const char* name;
    void (*change)(config&);
    std::vector<std::string_view> variables;
  } rows[] = {
      {"sane", [](config&) {}, {}},
      {"anthropic style", [](config& c) { c.apiStyle = "anthropic"; }, {}},
      {"capitalised style", [](config& c) { c.apiStyle = "Anthropic"; }, {"LLM_API_STYLE"}},
      {"not a url", [](config& c) { c.baseURL = "not-a-url"; }, {"ANTHROPIC_OPENAI_BASE_URL"}},
      {"ftp url", [](config& c) { c.baseURL = "ftp://host/v1"; }, {"ANTHROPIC_OPENAI_BASE_URL"}},
      {"no host", [](config& c) { c.baseURL = "http:///v1"; }, {"ANTHROPIC_OPENAI_BASE_URL"}},
      {"blank key", [](config& c) { c.apiKey = " \t"; }, {"ANTHROPIC_API_KEY"}},
      {"no key", [](config& c) { c.apiKey = ""; }, {}},
      {"key with a line feed", [](config& c) { c.apiKey = "k\n"; }, {"ANTHROPIC_API_KEY"}},
      {"key with a leading space", [](config& c) { c.apiKey = " k"; }, {"ANTHROPIC_API_KEY"}},
      {"key with a tab inside", [](config& c) { c.apiKey = "k\tk"; }, {}},
      {"token with a line feed", [](config& c) { c.token = "t\n"; }, {"ZEDORED_TOKEN"}},
      {"token with a trailing tab", [](config& c) { c.token = "t\t"; }, {"ZEDORED_TOKEN"}},
      {"token with a leading space", [](config& c) { c.token = " t"; }, {"ZEDORED_TOKEN"}},
      {"token with a control inside", [](config& c) { c.token = "t\x01t"; }, {"ZEDORED_TOKEN"}},
      {"key while the gate is open", [](config& c) { c.token = ""; }, {"ZEDORED_TOKEN"}},
      {"gate open without a key",
       [](config& c) {
         c.token = "";
         c.apiKey = "";
       },
       {}},
      {"second model", [](config& c) { c.fallbackModel = "m2"; }, {}},
      {"second model the first again",
       [](config& c) {
         c.model = c.fallbackModel = "m";
         c.fallbackBaseURL = "https://api.anthropic.com:443/other";
       },
       {"LLM_FALLBACK_MODEL"}},
      {"same name at another origin",
       [](config& c) {
         c.model = c.fallbackModel = "m";
         c.fallbackBaseURL = "https://eu.example/v1";
       },
       {}},
      {"same name in the other dialect",
       [](config& c) {
         c.model = c.fallbackModel = "m";
         c.fallbackApiStyle = "anthropic";
       },
       {}},
      {"second model without a key",
       [](config& c) {
         c.apiKey = "";
         c.fallbackModel = "m2";
       },
       {"LLM_FALLBACK_MODEL"}},
      {"second model's base not a url",
       [](config& c) {
         c.fallbackModel = "m2";
         c.fallbackBaseURL = "nope";
       },
       {"LLM_FALLBACK_BASE_URL"}},
      {"second model's settings without it",
       [](config& c) {
         c.fallbackApiKey = "k2";
         c.fallbackApiStyle = "anthropic";
       },
       {"LLM_FALLBACK_API_KEY", "LLM_FALLBACK_API_STYLE"}},
      {"all three",
       [](config& c) {
         c.apiKey = " ";
         c.apiStyle = "x";
         c.baseURL = "";
       },
       {"ANTHROPIC_OPENAI_BASE_URL", "LLM_API_STYLE", "ANTHROPIC_API_KEY"}},
  };
  for (const auto& row : rows) {
    config c = sane();
    row.change(c);
    std::vector<std::string_view> got;
    for (const auto& w : checkConfig(c)) {
      got.push_back(w.variable);
      EXPECT_FALSE(w.effect.empty()) << row.name;
    }
    EXPECT_EQ(got, row.variables) << row.name;
  }
  config keyed = sane();
  keyed.baseURL = "nope";
  EXPECT_NE(checkConfig(keyed)[0].effect.find("every plan will come from the fallback"),
            std::string::npos);
}

// What keys anything stored from the models' answers: it changes with either model's name,
// origin or dialect, and not with what only the key or the path changes.
TEST(StartupChecks, ConfiguredModelsCoverBothModels) {
  config base = sane();
  base.model = "m";
  base.fallbackModel = "m2";
  base.fallbackBaseURL = "https://eu.example/v1";
  const std::string line = configuredModels(base);
  EXPECT_EQ(line, "m https://api.anthropic.com:443 openai | m2 https://eu.example:443 openai");
  const struct {
    const char* name;
    void (*change)(config&);
    bool changes;
  } rows[] = {
      {"first model", [](config& c) { c.model = "m3"; }, true},
      {"first origin", [](config& c) { c.baseURL = "https://us.example/v1"; }, true},
      {"first dialect", [](config& c) { c.apiStyle = "anthropic"; }, true},
      {"second model", [](config& c) { c.fallbackModel = "m4"; }, true},
      {"second origin", [](config& c) { c.fallbackBaseURL = "http://eu.example/v1"; }, true},
      {"second dialect", [](config& c) { c.fallbackApiStyle = "anthropic"; }, true},
      {"no second model", [](config& c) { c.fallbackModel = ""; }, true},
      {"second key", [](config& c) { c.fallbackApiKey = "other"; }, false},
      {"first path", [](config& c) { c.baseURL = "https://api.anthropic.com/v2"; }, false},
  };
  for (const auto& row : rows) {
    config c = base;
    row.change(c);
    EXPECT_EQ(configuredModels(c) != line, row.changes) << row.name;
  }
}

TEST(StartupChecks, ProviderOriginHasNoCredentialsOrPath) {
  const struct {
    const char* url;
    const char* origin;
  } rows[] = {
      {"https://api.anthropic.com/v1", "https://api.anthropic.com"},
      {"http://user:secret@127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"https://[::1]:9/x?y#z", "https://[::1]:9"},
      {"api.anthropic.com/v1", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(providerOrigin(row.url), row.origin) << row.url;
}

TEST(CommandLine, Arguments) {
  const struct {
    std::vector<const char*> argv;
    commandLine want;
    const char* note;  // what standard error is told; nullptr: nothing is served
  } rows[] = {
      {{"zedored"}, commandLine::serve, ""},
      {{"zedored", "--help"}, commandLine::help, nullptr},
      {{"zedored", "-h", "x"}, commandLine::help, nullptr},
      {{"zedored", "--version"}, commandLine::version, nullptr},
      {{"zedored", "--port=1"}, commandLine::serve,
       "zedored: ignoring command-line arguments (settings come from the environment): "
       "\"--port=1\""},
      {{"zedored", "serve", "--help"}, commandLine::serve,
       "zedored: ignoring command-line arguments (settings come from the environment): "
       "\"serve\" \"--help\""},
  };
  for (const auto& row : rows) {
    const int argc = static_cast<int>(row.argv.size());
    EXPECT_EQ(parseCommandLine(argc, row.argv.data()), row.want) << row.argv.back();
    if (row.note != nullptr) {
      EXPECT_EQ(ignoredArgumentsNote(argc, row.argv.data()), row.note);
    }
  }
}

TEST(CommandLine, UsageNamesEverySetting) {
  const std::string usage = usageText();
  for (const configRow& r : configTable()) {
    EXPECT_NE(usage.find("  " + std::string(r.env) + "\n"), std::string::npos) << r.env;
    EXPECT_NE(usage.find(std::string(r.doc)), std::string::npos) << r.env;
    if (!r.alias.empty()) {
      EXPECT_NE(usage.find("else: " + std::string(r.alias) + ","), std::string::npos) << r.env;
    }
  }
}

TEST(RequestIds, CallerValueOrAFreshOne) {
  const std::string longest(128, 'a');
  const struct {
    std::string caller;
    bool kept;
  } rows[] = {
      {"abc-123", true}, {longest, true},        {longest + "a", false}, {"", false},
      {"a b", false},    {"tab\there", false},   {"\x7f", false},        {"caf\xc3\xa9", false},
      {"!~", true},
  };
  for (const auto& row : rows) {
    const requestId id = requestId::of(row.caller);
    if (row.kept) {
      EXPECT_EQ(id.view(), row.caller);
    } else {
      EXPECT_EQ(id.view().size(), 32u) << row.caller;
      EXPECT_EQ(id.view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
    }
  }
  EXPECT_NE(requestId::fresh().view(), requestId::fresh().view());
}

}  // namespace

/*
 * Checks how environment values become a config, and which values are refused with what message.
 * loadWith supplies a fixed list of variables, so a case does not depend on the environment the
 * tests run in. Table-driven tests set one variable a row and name it on failure. Others walk
 * configTable itself, so a row added there is covered without a change here, and one compares that
 * table with the README found at README_PATH.
 */
#include "base/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zedored {
namespace {

// The config made from exactly these variables, all others unset.
result<config> loadWith(std::vector<std::pair<std::string, std::string>> vars) {
  return loadConfig(variables(std::move(vars)));
}

// Some variables are set empty and the rest left out, so both ways to the default are covered.
TEST(LoadConfig, DefaultsWhenUnsetOrEmpty) {
  const config c = loadWith({{"PORT", ""}, {"ANTHROPIC_MODEL", ""}, {"ZEDORED_TOKEN", ""}}).value();
  EXPECT_EQ(c.port, "8090");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.apiKey, "");
  EXPECT_EQ(c.baseURL, "https://api.anthropic.com/v1");
  EXPECT_EQ(c.model, "claude-sonnet-4-6");
  EXPECT_EQ(c.apiStyle, "openai");
}

// Neither trimming nor lower-casing is applied: a lone blank counts as a value and does not bring
// back the default.
TEST(LoadConfig, ValuesTakenAsGiven) {
  const config c = loadWith({{"PORT", " "},
                             {"ZEDORED_TOKEN", " tok "},
                             {"ANTHROPIC_API_KEY", "  "},
                             {"ANTHROPIC_MODEL", "m"},
                             {"LLM_API_STYLE", "Anthropic"}})
                       .value();
  EXPECT_EQ(c.port, " ");
  EXPECT_EQ(c.token, " tok ");
  EXPECT_EQ(c.apiKey, "  ");  // white space is still a key
  EXPECT_EQ(c.model, "m");
  EXPECT_EQ(c.apiStyle, "Anthropic");
}

// All slashes at the end go, not just one, and a value made of nothing else becomes empty instead
// of falling back to the default.
TEST(LoadConfig, TrailingSlashesOfBaseURLRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/v1///", "http://h:1/v1"},
      {"http://h/v1/", "http://h/v1"},
      {"///", ""},
      {"http://h/v1", "http://h/v1"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(loadWith({{"ANTHROPIC_OPENAI_BASE_URL", in}}).value().baseURL, want) << in;
  }
}

TEST(LoadConfig, DurationsAndSizes) {
  // Each row sets one of the two member pointers, and that choice tells how the value is read
  // back. want is in milliseconds for durations, so 2s is 2000, and a plain number otherwise. An
  // empty value checks the default.
  const struct {
    const char* env;
    const char* value;
    std::chrono::milliseconds config::*duration;
    std::size_t config::*size;
    long long want;
  } rows[] = {
      {"ZEDORED_HEADER_TIMEOUT", "250ms", &config::headerTimeout, nullptr, 250},
      {"ZEDORED_DRAIN_TIMEOUT", "2s", &config::drainTimeout, nullptr, 2000},
      {"ZEDORED_PROVIDER_TIMEOUT", "1ms", &config::providerTimeout, nullptr, 1},
      {"ZEDORED_BODY_LIMIT", "1024", nullptr, &config::bodyLimit, 1024},
      {"ZEDORED_HEADER_LIMIT", "65536", nullptr, &config::headerLimit, 65536},
      {"LLM_MAX_IN_FLIGHT", "", nullptr, &config::maxInFlight, 0},  // sized from memory
      {"LLM_MAX_IN_FLIGHT", "1000", nullptr, &config::maxInFlight, 1000},
      {"LLM_BREAKER_FAILURES", "", nullptr, &config::breakerFailures, 0},  // off
      {"LLM_BREAKER_FAILURES", "0", nullptr, &config::breakerFailures, 0},
      {"LLM_BREAKER_FAILURES", "5", nullptr, &config::breakerFailures, 5},
      {"LLM_BREAKER_OPEN", "", &config::breakerOpen, nullptr, 30000},
      {"LLM_BREAKER_OPEN", "1500ms", &config::breakerOpen, nullptr, 1500},
      {"OVERLOAD_STATUS", "", nullptr, &config::overloadStatus, 0},  // off
      {"OVERLOAD_STATUS", "503", nullptr, &config::overloadStatus, 503},
      {"ZEDORED_LOOPS", "3", nullptr, &config::loops, 3},
      {"ZEDORED_LOOPS", "", nullptr, &config::loops, 0},  // from the CPU limit
  };
  for (const auto& r : rows) {
    const auto c = loadWith({{r.env, r.value}});
    ASSERT_TRUE(c.ok()) << r.env << ": " << c.err().text();
    const long long got = r.duration != nullptr ? (c.value().*r.duration).count()
                                                : static_cast<long long>(c.value().*r.size);
    EXPECT_EQ(got, r.want) << r.env;
  }
}

// Durations need a whole number with its unit directly after it, so 10, 1.5s and "10 s" are
// refused; sizes take bare digits, so 4MiB is refused too.
TEST(LoadConfig, BadValueNamesItsVariable) {
  const std::pair<const char*, const char*> rows[] = {
      {"ZEDORED_HEADER_TIMEOUT", "10"},      {"ZEDORED_HEADER_TIMEOUT", "1.5s"},
      {"ZEDORED_DRAIN_TIMEOUT", "-1s"},      {"ZEDORED_PROVIDER_TIMEOUT", "s"},
      {"ZEDORED_PROVIDER_TIMEOUT", "10 s"},  {"ZEDORED_BODY_LIMIT", "4MiB"},
      {"ZEDORED_BODY_LIMIT", "0"},           {"ZEDORED_HEADER_LIMIT", "-5"},
      {"ZEDORED_HEADER_LIMIT", "99999999999999999999999"},
      {"LLM_MAX_IN_FLIGHT", "0"},            {"LLM_MAX_IN_FLIGHT", "many"},
      {"LLM_BREAKER_FAILURES", "-1"},        {"LLM_BREAKER_OPEN", "30"},
      {"ZEDORED_LOOPS", "0"},                {"ZEDORED_LOOPS", "1025"},
      {"ZEDORED_LOOPS", "two"},
      {"OVERLOAD_STATUS", "yes"},            {"CORS_ALLOW_ORIGINS", "tracker.example"},
      {"PLAN_SOURCE_HEADER", "yes"},         {"LOG_PROVIDER_IDS", "2"},
  };
  for (const auto& [name, value] : rows) {
    const auto c = loadWith({{name, value}});
    ASSERT_FALSE(c.ok()) << name << "=" << value;
    // rfind with start 0 matches at the beginning or nowhere, so this is a prefix test; the next
    // check requires the rejected value in quotes.
    EXPECT_EQ(c.err().text().rfind(std::string(name) + ": ", 0), 0u) << c.err().text();
    EXPECT_NE(c.err().text().find(std::string("\"") + value + "\""), std::string::npos)
        << c.err().text();
  }
}

TEST(LoadConfig, EveryRowHasADocumentedDefaultThatParses) {
  // Each fallback goes through its row's own apply, so a new row whose default does not parse
  // fails here.
  for (const configRow& row : configTable()) {
    EXPECT_FALSE(row.doc.empty()) << row.env;
    config c;
    EXPECT_TRUE(row.apply(c, row, row.fallback).ok()) << row.env;
  }
}

TEST(LoadConfig, EveryNumericRowStatesARangeItsBoundsFit) {
  for (const configRow& row : configTable()) {
    // numeric and a bounded range must be set together: a numeric row without bounds fails, and so
    // does a bounded row not marked numeric.
    EXPECT_EQ(row.range.bounded(), row.numeric) << row.env;
    if (!row.range.bounded()) continue;
    config c;
    // Both bounds are valid values themselves, and the default lies between them.
    EXPECT_TRUE(row.apply(c, row, row.range.min).ok()) << row.env;
    EXPECT_TRUE(row.apply(c, row, row.range.max).ok()) << row.env;
  }
}

// These values are well formed but miss the range, and the message must say so right after the
// quoted value, which BadValueNamesItsVariable does not demand.
TEST(LoadConfig, ValuesOutsideTheRangeNameTheirVariable) {
  const struct {
    const char* env;
    const char* value;
  } rows[] = {
      {"ZEDORED_HEADER_TIMEOUT", "0s"},
      {"ZEDORED_BODY_TIMEOUT", "0ms"},
      {"ZEDORED_DRAIN_TIMEOUT", "86401s"},
      {"ZEDORED_PROVIDER_TIMEOUT", "0s"},
      {"ZEDORED_PROVIDER_CONNECT_TIMEOUT", "0ms"},
      {"ZEDORED_PROVIDER_TLS_TIMEOUT", "0ms"},
      {"ZEDORED_HEADER_LIMIT", "4294967296"},
      {"ZEDORED_HEADER_LIMIT", "255"},
      {"ZEDORED_BODY_LIMIT", "18446744073709551615"},
      {"LLM_STREAMS_PER_CONNECTION", "2147483648"},
      // Another status would say something else than "come back later".
      {"OVERLOAD_STATUS", "429"},
      {"OVERLOAD_STATUS", "0"},
  };
  for (const auto& r : rows) {
    const auto c = loadWith({{r.env, r.value}});
    ASSERT_FALSE(c.ok()) << r.env << "=" << r.value;
    EXPECT_EQ(c.err().text().rfind(std::string(r.env) + ": \"" + r.value + "\" is out of range (", 0),
              0u)
        << c.err().text();
  }
  // The bounds themselves are in.
  const auto c =
      loadWith({{"ZEDORED_HEADER_TIMEOUT", "1ms"}, {"ZEDORED_HEADER_LIMIT", "1073741824"}});
  ASSERT_TRUE(c.ok()) << c.err().text();
  EXPECT_EQ(c.value().headerTimeout, std::chrono::milliseconds(1));
  EXPECT_EQ(c.value().headerLimit, 1073741824u);
}

// Rebuilds the first three cells of each table row from configTable and looks for them verbatim,
// so a change of name, default or range must be made in the README too.
TEST(LoadConfig, ReadmeTableListsEveryRowWithItsDefault) {
  std::ifstream f(README_PATH);
  ASSERT_TRUE(f) << README_PATH;
  std::stringstream text;
  text << f.rdbuf();
  for (const configRow& row : configTable()) {
    std::string line = "| `" + std::string(row.env) + "` | ";
    line += row.fallback.empty() ? "empty" : "`" + std::string(row.fallback) + "`";
    line += row.range.bounded()
                ? " | `" + std::string(row.range.min) + "` to `" + std::string(row.range.max) + "`"
                : std::string(" | \u2014");
    // The closing bar makes the third cell end here, so text added after the range is not
    // accepted.
    const std::size_t at = text.str().find(line + " | ");
    ASSERT_NE(at, std::string::npos) << line;
    // A second spelling is named in its row.
    if (!row.alias.empty()) {
      // Cuts the README's row from the match to its line end, so an alias mentioned elsewhere does
      // not count.
      const std::string whole = text.str().substr(at, text.str().find('\n', at) - at);
      EXPECT_NE(whole.find("`" + std::string(row.alias) + "`"), std::string::npos) << whole;
    }
  }
}

// Origins as browsers send them: scheme and authority, nothing after; `*` for every origin.
TEST(LoadConfig, OriginLists) {
  // Accepted lists come out trimmed and lower-cased in the order given. Blank text is an empty
  // list, yet an empty entry after a comma is refused, as are a path, even a lone slash, a query
  // and user information.
  const struct {
    const char* text;
    std::vector<std::string> want;  // empty with ok false: refused
    bool ok;
  } rows[] = {
      {"", {}, true},
      {" ", {}, true},
      {"https://a.example", {"https://a.example"}, true},
      {" https://A.Example:8443 ,http://localhost:3000",
       {"https://a.example:8443", "http://localhost:3000"},
       true},
      {"*", {"*"}, true},
      {"https://a.example/", {}, false},
      {"https://a.example/path", {}, false},
      {"a.example", {}, false},
      {"https://", {}, false},
      {"https://a.example,", {}, false},
      {"https://user@a.example", {}, false},
      {"https://a.example?x", {}, false},
  };
  for (const auto& row : rows) {
    const auto got = parseOriginList(row.text);
    // Stops the test on a mismatch, since *got and err() below each suit one outcome.
    ASSERT_EQ(got.ok(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(*got, row.want) << row.text;
    } else {
      // Every refusal has to show the accepted form, whatever part of the entry was wrong.
      EXPECT_NE(got.err().text().find("(scheme://host[:port] or *)"), std::string::npos)
          << got.err().text();
    }
  }
}

}  // namespace
}  // namespace zedored

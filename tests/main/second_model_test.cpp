// A second model (LLM_FALLBACK_MODEL) through the binary, with a mock provider for each model:
// it is asked whenever the first one's path would give the deterministic plan, within one bound
// for the whole plan, with its own breaker and series, and the request line says which answered.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build.hpp"
#include "support/fault_fixtures.hpp"
#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace json = boost::json;

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const std::string goodExtension =
    R"({"task":{"title":"Ext","description":"d","effortCoefficient":0.5},"notes":"second notes"})";
const std::string extendTicket =
    R"({"title":"Login","description":"Add SSO","extensionNote":"SAML"})";

// Two mocks, the first model's and the second's, and a service asking them in turn. firstURL,
// when given, replaces the first mock as the first model's provider.
struct twoModels {
  explicit twoModels(envVars extra = {}, const std::string& firstURL = "") {
    extra["ANTHROPIC_API_KEY"] = "test-key";
    extra["ANTHROPIC_MODEL"] = "test-model";
    extra["ANTHROPIC_OPENAI_BASE_URL"] = firstURL.empty() ? first.baseURL() : firstURL;
    extra.try_emplace("LLM_FALLBACK_MODEL", "second-model");
    extra.try_emplace("LLM_FALLBACK_BASE_URL", second.baseURL());
    extra["ACCESS_LOG"] = "on";
    extra["METRICS_PORT"] = "0";
    svc = std::make_unique<zedoredProcess>(extra);
    metrics = metricsPortOf(*svc);
  }
  httpResponse post(const std::string& path = "/v1/atomize", const std::string& body = ticket) {
    return request(svc->port, "POST", path, body);
  }
  // The request line of the nth request served (from 1).
  json::object requestLine(std::size_t nth) {
    for (int i = 0; i < 500; ++i) {
      std::size_t seen = 0;
      for (const auto& l : svc->proc->stdoutLines()) {
        if (has(l, "\"msg\":\"request\"") && ++seen == nth) return json::parse(l).as_object();
      }
      std::this_thread::sleep_for(10ms);  // the line is written after the reply; bounded
    }
    return {};
  }
  static std::int64_t received(mockProvider& m) {
    return json::parse(m.stats()).at("received").as_int64();
  }

  mockProvider first;
  mockProvider second;
  std::unique_ptr<zedoredProcess> svc;
  unsigned short metrics = 0;
};

std::string attr(const json::object& line, const char* key) {
  const auto* v = line.if_contains(key);
  return v == nullptr ? "<absent>" : std::string(v->as_string());
}

const std::string down = R"({"status":500,"body":"down"})";
const std::string busy = R"({"status":503,"body":"busy"})";

// Every way the first model's path fails meets the second model answering, failing, or answering
// nonsense twice; each row posts `posts` requests and checks the last one.
TEST(SecondModel, AskedWheneverTheFirstWouldFallBack) {
  const std::string notJSON = textAnswer("not json");
  const struct {
    const char* name;
    std::string firstScript;  // empty: the first model's provider is black-holed
    std::string secondScript;
    envVars env;
    int posts;
    const char* path;
    std::string model;  // the plan's
    std::string notes;  // held by the last plan's notes
    const char* primaryReason;
    const char* fallbackReason;
    const char* fallbackModel;  // the request line's
    int firstCalls;             // calls the first model's provider received
    int secondCalls;
  } rows[] = {
      {"first answers: the second is not asked",
       "[" + textAnswer(goodSplit) + "]",
       "[" + textAnswer(goodSplit) + "]",
       {},
       1,
       "/v1/atomize",
       "test-model",
       "model notes",
       "",
       "",
       "",
       1,
       0},
      {"first 500, second answers",
       "[" + down + "]",
       "[" + textAnswer(goodSplit) + "]",
       {},
       1,
       "/v1/atomize",
       "second-model",
       "model notes",
       "provider_status",
       "",
       "second-model",
       1,
       1},
      {"first 500, the extension from the second",
       "[" + down + "]",
       "[" + textAnswer(goodExtension) + "]",
       {},
       1,
       "/v1/extend",
       "second-model",
       "second notes",
       "provider_status",
       "",
       "second-model",
       1,
       1},
      {"first 429 opens its breaker; the second answers past it",
       R"([{"status":429,"body":"slow down"}])",
       "[" + textAnswer(goodSplit) + "]",
       {{"LLM_BREAKER_FAILURES", "1"}},
       2,
       "/v1/atomize",
       "second-model",
       "model notes",
       "breaker_open",
       "",
       "second-model",
       1,
       2},
      {"an open breaker answers no 503 while the second model can be asked",
       R"([{"status":429,"body":"slow down"}])", "[" + textAnswer(goodSplit) + "]",
       {{"LLM_BREAKER_FAILURES", "1"}, {"OVERLOAD_STATUS", "503"}}, 2, "/v1/atomize",
       "second-model", "model notes", "breaker_open", "", "second-model", 1, 2},
      {"first black-holed, second answers",
       "",
       "[" + textAnswer(goodSplit) + "]",
       {{"ZEDORED_PROVIDER_CONNECT_TIMEOUT", "300ms"}},
       1,
       "/v1/atomize",
       "second-model",
       "model notes",
       "transport",
       "",
       "second-model",
       0,
       1},
      {"first invalid twice, second answers",
       "[" + notJSON + "]",
       "[" + textAnswer(goodSplit) + "]",
       {},
       1,
       "/v1/atomize",
       "second-model",
       "model notes",
       "invalid_answer",
       "",
       "second-model",
       2,
       1},
      {"both fail: the notes name both, the first's first",
       "[" + down + "]",
       "[" + busy + "]",
       {},
       1,
       "/v1/atomize",
       "offline-fallback",
       "\"LLM unavailable (llm api status 500: down; fallback model second-model: llm api status "
       "503: busy); deterministic split.\"",
       "provider_status",
       "provider_status",
       "second-model",
       1,
       1},
      {"both fail an extension",
       "[" + down + "]",
       "[" + busy + "]",
       {},
       1,
       "/v1/extend",
       "offline-fallback",
       "\"LLM unavailable (llm api status 500: down; fallback model second-model: llm api status "
       "503: busy); deterministic extension.\"",
       "provider_status",
       "provider_status",
       "second-model",
       1,
       1},
      {"first 500, second invalid twice",
       "[" + down + "]",
       "[" + notJSON + "]",
       {},
       1,
       "/v1/atomize",
       "offline-fallback",
       "(llm api status 500: down; fallback model second-model: invalid JSON after retry: ",
       "provider_status",
       "invalid_answer",
       "second-model",
       1,
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<deafListener> hole;
    std::string firstURL;
    if (row.firstScript.empty()) {
      hole = std::make_unique<deafListener>(true);
      firstURL = "http://127.0.0.1:" + std::to_string(hole->port) + "/v1";
    }
    twoModels t(row.env, firstURL);
    if (!row.firstScript.empty()) t.first.script(row.firstScript);
    t.second.script(row.secondScript);
    const std::string body = std::string(row.path) == "/v1/extend" ? extendTicket : ticket;
    httpResponse r;
    for (int i = 0; i < row.posts; ++i) r = t.post(row.path, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "\"model\":\"" + row.model + "\"")) << r.body;
    EXPECT_TRUE(has(r.body, row.notes)) << r.body;
    const json::object line = t.requestLine(static_cast<std::size_t>(row.posts));
    EXPECT_EQ(attr(line, "primaryReason"), row.primaryReason);
    EXPECT_EQ(attr(line, "fallbackReason"), row.fallbackReason);
    EXPECT_EQ(attr(line, "fallbackModel"), row.fallbackModel);
    if (!row.firstScript.empty()) {
      EXPECT_EQ(twoModels::received(t.first), row.firstCalls);
    }
    EXPECT_EQ(twoModels::received(t.second), row.secondCalls);
  }
}

// One bound for all of a plan's calls: a slow first model leaves the second what remains, or
// nothing when less than the floor is left, and no request outlasts the bound by more than
// scheduling slack.
TEST(SecondModel, OneBoundForThePlan) {
  const std::string slow = textAnswer(goodSplit, 30'000);
  const struct {
    const char* name;
    const char* providerTimeout;
    const char* planTimeout;
    std::string secondScript;
    std::string model;
    std::vector<std::string> notes;
    int secondCalls;
    std::chrono::milliseconds bound;  // of the plan
  } rows[] = {
      {"the first call cut at the plan's bound, the second not asked",
       "10s",
       "2s",
       "[" + textAnswer(goodSplit) + "]",
       "offline-fallback",
       {": timeout after 2.",
        "; fallback model second-model: not asked, 0.00 s left of the 2.00 s "
        "plan bound); deterministic split."},
       0,
       2s},
      {"less than the floor left after the first call's own bound",
       "2800ms",
       "3s",
       "[" + textAnswer(goodSplit) + "]",
       "offline-fallback",
       {": timeout after 2.8", "; fallback model second-model: not asked, 0."},
       0,
       3s},
      {"the first call's own bound leaves the second time to answer",
       "1s",
       "4s",
       "[" + textAnswer(goodSplit) + "]",
       "second-model",
       {"model notes"},
       1,
       4s},
      {"the second call cut at what remains",
       "1500ms",
       "2500ms",
       "[" + slow + "]",
       "offline-fallback",
       {": timeout after 1.5", "; fallback model second-model: ", "timeout after "},
       1,
       2500ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    twoModels t(envVars{{"ZEDORED_PROVIDER_TIMEOUT", row.providerTimeout},
                        {"ZEDORED_PLAN_TIMEOUT", row.planTimeout}});
    t.first.script("[" + slow + "]");
    t.second.script(row.secondScript);
    const auto started = std::chrono::steady_clock::now();
    const httpResponse r = t.post();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(has(r.body, "\"model\":\"" + row.model + "\"")) << r.body;
    // The parts in their order.
    std::size_t at = 0;
    for (const auto& part : row.notes) {
      at = r.body.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << "\n" << r.body;
    }
    EXPECT_EQ(twoModels::received(t.second), row.secondCalls);
    // Slack for scheduling, generous for sanitizer builds: the bound is what is held here.
    EXPECT_LT(took, row.bound + (sanitizedBuild ? 10s : 3s));
  }
}

// A second model that is the first one again fails as it does: start-up says so and it is never
// asked; the request line stays as without one. The same name at another origin is another model.
TEST(SecondModel, IdenticalToTheFirstIsNotUsed) {
  mockProvider first;
  first.script("[" + down + "]");
  zedoredProcess svc(
      {{"ANTHROPIC_API_KEY", "test-key"},
       {"ANTHROPIC_MODEL", "test-model"},
       {"ANTHROPIC_OPENAI_BASE_URL", first.baseURL()},
       {"LLM_FALLBACK_MODEL", "test-model"},
       {"LLM_FALLBACK_BASE_URL", "http://127.0.0.1:" + std::to_string(first.port) + "/other/"},
       {"ACCESS_LOG", "on"}});
  EXPECT_TRUE(svc.proc->waitStderr(
      "zedored: LLM_FALLBACK_MODEL will not work as written: the same model, origin and dialect "
      "as the first one, so it fails as the first one does; the second model will not be asked"));
  const auto r = request(svc.port, "POST", "/v1/atomize", ticket);
  EXPECT_TRUE(has(r.body,
                  "\"notes\":\"LLM unavailable (llm api status 500: down); deterministic "
                  "split.\""))
      << r.body;
  EXPECT_EQ(json::parse(first.stats()).at("received").as_int64(), 1);
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    for (const auto& l : svc.proc->stdoutLines()) {
      if (has(l, "\"msg\":\"request\"")) line = l;
    }
    if (line.empty()) std::this_thread::sleep_for(10ms);  // written after the reply; bounded
  }
  EXPECT_FALSE(has(line, "fallbackModel")) << line;
  EXPECT_FALSE(has(line, "primaryReason")) << line;

  twoModels other(envVars{{"LLM_FALLBACK_MODEL", "test-model"}});
  other.first.script("[" + down + "]");
  other.second.script("[" + textAnswer(goodSplit) + "]");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(has(other.post().body, "\"model\":\"test-model\",\"notes\":\"model notes\""));
  }
  EXPECT_EQ(twoModels::received(other.second), 2);
  const std::string text = scrape(other.metrics);
  EXPECT_EQ(valueOf(text, R"(zedored_provider_responses_total{status="500",model="test-model"})"),
            "2");
  EXPECT_EQ(
      valueOf(text,
              R"x(zedored_provider_responses_total{status="200",model="test-model (fallback)"})x"),
      "2");
}

// Each model has its own breaker and series: the first one's failures open only its breaker, and
// the second keeps answering with its own breaker closed.
TEST(SecondModel, EachModelHasItsOwnBreakerAndSeries) {
  // The reply budget bounds the process: each model's client holds half of it.
  twoModels t(envVars{{"LLM_BREAKER_FAILURES", "2"}, {"LLM_REPLY_BUDGET", "50000000"}});
  t.first.script("[" + busy + "]");
  t.second.script("[" + textAnswer(goodSplit) + "]");
  for (int i = 0; i < 4; ++i) {
    const auto r = t.post();
    EXPECT_TRUE(has(r.body, "\"model\":\"second-model\"")) << r.body;
  }
  EXPECT_TRUE(t.svc->proc->waitStderr(
      "zedored: circuit breaker (model test-model) open for 30s after 2 consecutive failures; "
      "last error: llm api status 503: busy"));
  EXPECT_EQ(twoModels::received(t.first), 2);
  const std::string text = scrape(t.metrics);
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {R"(zedored_model_breaker_state{state="open",model="test-model"})", "1"},
      {R"(zedored_model_breaker_state{state="closed",model="second-model"})", "1"},
      {R"(zedored_model_breaker_transitions_total{to="open",model="second-model"})", "0"},
      {R"(zedored_plans_total{source="model",reason="none",model="second-model"})", "4"},
      {R"(zedored_plans_total{source="model",reason="none",model="test-model"})", "0"},
      {R"(zedored_provider_responses_total{status="503",model="test-model"})", "2"},
      {R"(zedored_provider_responses_total{status="200",model="second-model"})", "4"},
      {R"(zedored_provider_call_duration_seconds_count{model="second-model"})", "4"},
      {R"(zedored_model_calls_in_flight{model="test-model"})", "0"},
      {R"(zedored_model_calls_limit{model="second-model"})", "<any>"},
      {R"(zedored_provider_reply_budget_bytes{model="test-model"})", "25000000"},
      {R"(zedored_provider_reply_budget_bytes{model="second-model"})", "25000000"},
      {R"(zedored_provider_replies_over_budget_total{model="second-model"})", "0"},
      {"zedored_model_calls_in_flight", "<absent>"},
  };
  for (const auto& row : rows) {
    if (std::string(row.value) == "<any>") {
      EXPECT_NE(valueOf(text, row.series), "<absent>") << row.series;
      continue;
    }
    EXPECT_EQ(valueOf(text, row.series), row.value) << row.series;
  }
  EXPECT_NE(valueOf(text, R"(zedored_provider_tokens_total{kind="input",model="second-model"})"),
            "0");
}

}  // namespace

// What guards the model path through the real binary against the mock: the cap on calls in flight
// and the circuit breaker, both answering with deterministic plans at once, with the reason in the
// notes, the metrics and (for the breaker) the lines on standard error.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/raw_server.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Sends the atomize request on n connections at once, then reads every reply.
std::vector<httpResponse> atomizeEachAtOnce(unsigned short port, int n) {
  std::vector<std::unique_ptr<rawConnection>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<rawConnection>(port));
    if (!conns.back()->send(atomizeRequest)) return {};
  }
  std::vector<httpResponse> out;
  for (auto& c : conns) {
    auto r = c->read(false, 60s);
    out.push_back(r ? *r : httpResponse{});
  }
  return out;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const std::string tooMany =
    "\"notes\":\"LLM unavailable (too many model calls in flight: 1000); deterministic split.\"";

TEST(ModelGuards, CallsPastTheCapFallBackAtOnceWithTheReason) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  modelSetup s(envVars{{"LLM_MAX_IN_FLIGHT", "1000"}, {"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(*s.svc);
  // The provider holds each call long enough for all 3,000 requests to arrive meanwhile.
  s.mock.script("[" + textAnswer(goodSplit, 8000) + "]", false);
  const auto replies = atomizeEachAtOnce(s.svc->port, 3000);
  ASSERT_EQ(replies.size(), 3000u);
  int ok = 0, fromModel = 0, capped = 0;
  for (const auto& r : replies) {
    ok += r.status == 200;
    fromModel += has(r.body, "\"model\":\"test-model\"");
    capped += has(r.body, "\"model\":\"offline-fallback\"," + tooMany);
  }
  EXPECT_EQ(ok, 3000);
  EXPECT_EQ(fromModel, 1000);
  EXPECT_EQ(capped, 2000);
  EXPECT_EQ(s.stat("received"), 1000);
  const std::string text = scrape(metrics);
  EXPECT_EQ(valueOf(text, R"(zedored_plans_total{source="fallback",reason="in_flight_limit"})"),
            "2000");
  EXPECT_EQ(valueOf(text, "zedored_model_calls_limit"), "1000");
  EXPECT_EQ(valueOf(text, "zedored_model_calls_in_flight"), "0");
  // The cap is on calls in flight, not a budget: once they are answered, calls go out again.
  s.mock.script("[" + textAnswer(goodSplit) + "]", false);
  EXPECT_TRUE(has(s.post("/v1/atomize", ticket).body, "\"model\":\"test-model\""));
}

// The bytes of provider replies held at once are bounded: eight replies of 1 MiB, each read but
// for its last bytes, which the provider holds back, against LLM_REPLY_BUDGET of 3.5 MiB. At
// most three are read whole (the buffers of those being read may take a little more than their
// bytes); the others are given up as they would pass the budget, each call failing as having no
// reply with the reason in its notes and the metrics, its client still answered 200.
TEST(ModelGuards, RepliesPastTheBudgetHeldAtOnceAreGivenUp) {
  constexpr std::size_t replyBytes = 1024 * 1024;
  const std::string budget = "3670016";
  const std::string answer = R"({"choices":[{"message":{"content":)" + quoted(goodSplit) + "}}]";
  const std::string body = answer + std::string(replyBytes - answer.size() - 1, ' ') + "}";
  rawServer provider([&](const receivedRequest&) {
    return rawReply(200, body, "Content-Type: application/json\r\n");
  });
  provider.holdTails(64);
  zedoredProcess svc({{"ANTHROPIC_API_KEY", "test-key"},
                      {"ANTHROPIC_MODEL", "test-model"},
                      {"ANTHROPIC_OPENAI_BASE_URL", provider.url("/v1")},
                      {"LLM_REPLY_BUDGET", budget},
                      {"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(svc);
  std::vector<httpResponse> replies;
  std::thread client([&] { replies = atomizeEachAtOnce(svc.port, 8); });
  // No reply is whole before the tails go out, so every refusal comes while all are being read.
  bool refused = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !refused && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {  // polling the service; bounded overall
    const std::string n = valueOf(scrape(metrics), "zedored_provider_replies_over_budget_total");
    refused = n != "<absent>" && std::stoi(n) >= 5;
  }
  provider.releaseTails();
  client.join();
  EXPECT_TRUE(refused);
  ASSERT_EQ(replies.size(), 8u);
  int ok = 0, fromModel = 0, givenUp = 0;
  for (const auto& r : replies) {
    ok += r.status == 200;
    fromModel += has(r.body, "\"model\":\"test-model\"");
    givenUp +=
        has(r.body, " bytes: the provider replies held at once would pass LLM_REPLY_BUDGET (" +
                        budget + " bytes)); deterministic split.\"");
  }
  std::cout << fromModel << " of 8 replies read whole\n";
  EXPECT_EQ(ok, 8);
  EXPECT_GE(fromModel, 1);
  EXPECT_LE(fromModel, 3);
  EXPECT_EQ(givenUp, 8 - fromModel);
  const std::string text = scrape(metrics);
  const std::string n = std::to_string(givenUp);
  EXPECT_EQ(valueOf(text, "zedored_provider_replies_over_budget_total"), n);
  EXPECT_EQ(valueOf(text, R"(zedored_plans_total{source="fallback",reason="transport"})"), n);
  EXPECT_EQ(valueOf(text, R"(zedored_provider_responses_total{status="none"})"), n);
  EXPECT_EQ(valueOf(text, "zedored_provider_reply_budget_bytes"), budget);
}

// Posts atomize requests until one reply satisfies done, up to 20 s; every reply before it must
// satisfy meanwhile. False when none did in time.
template <class Done, class Meanwhile>
bool postUntil(modelSetup& s, Done done, Meanwhile meanwhile) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = s.post("/v1/atomize", ticket);
    if (done(r.body)) return true;
    EXPECT_TRUE(meanwhile(r.body)) << r.body;
    std::this_thread::sleep_for(20ms);  // polling the service; bounded overall
  }
  return false;
}

TEST(ModelGuards, BreakerOpensFailsFastProbesAndCloses) {
  modelSetup s(envVars{{"LLM_BREAKER_FAILURES", "3"},
                       {"LLM_BREAKER_OPEN", "200ms"},
                       {"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(*s.svc);
  // A Retry-After longer than the open time extends it.
  s.mock.script(R"([{"status":503,"headers":{"Retry-After":"1"},"body":"busy"}])");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(has(s.post("/v1/atomize", ticket).body,
                    "\"notes\":\"LLM unavailable (llm api status 503: busy); deterministic split.\""));
  }
  EXPECT_TRUE(s.svc->proc->waitStderr(
      "zedored: circuit breaker open for 1s after 3 consecutive failures; last error: llm api "
      "status 503: busy"));
  const std::string open =
      "\"notes\":\"LLM unavailable (circuit breaker open after 3 consecutive failures; last "
      "error: llm api status 503: busy); deterministic split.\"";
  const auto r = s.post("/v1/atomize", ticket);
  EXPECT_TRUE(has(r.body, "\"model\":\"offline-fallback\"," + open)) << r.body;
  EXPECT_EQ(s.stat("received"), 3);  // failing fast: the provider is not asked

  // After the open time one call probes; it fails, and the breaker opens again.
  const auto fellBack = [](const std::string& b) { return has(b, "offline-fallback"); };
  EXPECT_TRUE(postUntil(s, [&](const std::string&) { return s.stat("received") == 4; }, fellBack));
  EXPECT_TRUE(s.svc->proc->waitStderr("zedored: circuit breaker half-open: one call probes"));
  EXPECT_TRUE(s.svc->proc->waitStderr(
      "zedored: circuit breaker open for 1s again, the probe failed; last error: llm api status "
      "503: busy"));
  EXPECT_TRUE(has(s.post("/v1/atomize", ticket).body,
                  "LLM unavailable (circuit breaker open after a failed probe; last error: llm "
                  "api status 503: busy); deterministic split."));

  // The provider is back: the next probe succeeds and closes it.
  s.mock.script("[" + textAnswer(goodSplit) + "]");
  EXPECT_TRUE(postUntil(
      s, [](const std::string& b) { return has(b, "\"model\":\"test-model\""); }, fellBack));
  EXPECT_TRUE(s.svc->proc->waitStderr("zedored: circuit breaker closed: the probe succeeded"));
  EXPECT_EQ(s.stat("received"), 1);
  EXPECT_TRUE(has(s.post("/v1/atomize", ticket).body, "\"model\":\"test-model\""));

  const std::string text = scrape(metrics);
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {R"(zedored_model_breaker_state{state="closed"})", "1"},
      {R"(zedored_model_breaker_state{state="open"})", "0"},
      {R"(zedored_model_breaker_state{state="half_open"})", "0"},
      {R"(zedored_model_breaker_transitions_total{to="open"})", "2"},
      {R"(zedored_model_breaker_transitions_total{to="half_open"})", "2"},
      {R"(zedored_model_breaker_transitions_total{to="closed"})", "1"},
      {R"(zedored_plans_total{source="fallback",reason="provider_status"})", "4"},
  };
  for (const auto& row : rows) EXPECT_EQ(valueOf(text, row.series), row.value) << row.series;
  EXPECT_NE(valueOf(text, R"(zedored_plans_total{source="fallback",reason="breaker_open"})"), "0");
}

// Failures without a reply count too; without LLM_BREAKER_FAILURES every request still tries.
TEST(ModelGuards, BreakerCountsTransportFailuresAndIsOffByDefault) {
  const std::string tried =
      "\"notes\":\"LLM unavailable (Post \\\"http://127.0.0.1:1/v1/chat/completions\\\": ";
  const std::string refused =
      "\"notes\":\"LLM unavailable (circuit breaker open after 2 consecutive failures; last "
      "error: Post \\\"http://127.0.0.1:1/v1/chat/completions\\\": ";
  const struct {
    const char* failures;
    std::vector<const std::string*> notes;
  } rows[] = {
      {"2", {&tried, &tried, &refused, &refused}},
      {"", {&tried, &tried, &tried, &tried, &tried, &tried}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures);
    zedoredProcess svc(envVars{{"ANTHROPIC_API_KEY", "k"},
                               {"ANTHROPIC_OPENAI_BASE_URL", "http://127.0.0.1:1/v1"},
                               {"LLM_BREAKER_FAILURES", row.failures},
                               {"METRICS_PORT", "0"}});
    const unsigned short metrics = metricsPortOf(svc);
    for (const std::string* want : row.notes) {
      const auto r = request(svc.port, "POST", "/v1/atomize", ticket);
      EXPECT_TRUE(has(r.body, *want)) << r.body;
    }
    const std::string state = valueOf(scrape(metrics), R"(zedored_model_breaker_state{state="open"})");
    EXPECT_EQ(state, *row.failures ? "1" : "<absent>");
  }
}

}  // namespace

// The model path through the real binary against the shipped mock provider, directly and, where
// the transport matters, also through the TLS + HTTP/2 edge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <thread>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/tls_edge.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace json = boost::json;

// The cases whose assertions hold whichever way the provider is reached.
class modelRoute : public ::testing::TestWithParam<providerRoute> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without the edge reports
  // these cases as skipped rather than failed. The direct route needs no such check and runs
  // regardless.
  void SetUp() override {
    if (GetParam() == providerRoute::edge) {
      if (auto why = tlsEdge::unavailable()) GTEST_SKIP() << *why;
    }
  }
  // Passing the parameter on here lets one test body serve both routes. GetParam is only valid
  // inside a running parameterised test, so this must not be called from a plain TEST, which
  // builds modelSetup itself.
  modelSetup setup(envVars extra = {}) { return modelSetup(std::move(extra), GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Provider, modelRoute,
                         ::testing::Values(providerRoute::direct, providerRoute::edge), routeName);

TEST_P(modelRoute, OpenAIDialectByteExact) {
  auto s = setup();
  // The plan comes wrapped in a markdown fence although the prompt forbids one, so the expected
  // body below also shows that the fence is taken off before parsing.
  s.mock.script("[" + textAnswer("```json\n" + goodSplit + "\n```") + "]");
  const auto r = s.post("/v1/atomize", ticket);
  ASSERT_EQ(r.status, 200);
  // Comparing the whole body pins key order, the trailing newline and null for a task without
  // acceptance criteria. The coefficients 0.5, 0.25 and 0.25 already sum to 1.
  EXPECT_EQ(r.body,
            "{\"model\":\"test-model\",\"notes\":\"model notes\",\"tasks\":["
            "{\"title\":\"A\",\"description\":\"a\",\"acceptanceCriteria\":[\"x\"],"
            "\"effortCoefficient\":0.5},"
            "{\"title\":\"B\",\"description\":\"b\",\"acceptanceCriteria\":null,"
            "\"effortCoefficient\":0.25},"
            "{\"title\":\"C\",\"description\":\"c\",\"acceptanceCriteria\":null,"
            "\"effortCoefficient\":0.25}]}\n");
  const auto calls = s.calls();
  // An ASSERT, because the next lines index calls[0] and would read past an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("path").as_string(), "/v1/chat/completions");
  EXPECT_EQ(header(calls[0], "Authorization"), "Bearer test-key");
  EXPECT_EQ(header(calls[0], "Content-Type"), "application/json");
  // The key travels in one header only, and which one depends on the dialect; the native case
  // below checks the reverse.
  EXPECT_EQ(header(calls[0], "x-api-key"), "<absent>");
  // The prompts as written for the model, byte for byte: the system prompt's four lines with the
  // default bounds, then the ticket with its consultant note.
  EXPECT_EQ(calls[0].at("body").as_string(),
            R"json({"max_tokens":4096,"messages":[{"content":"You are an expert software project )json"
            R"json(planner. You split one ticket into small, well-scoped, independently deliverable )json"
            R"json(developer tasks.\nRespond with ONLY a JSON object, no prose and no markdown fences, )json"
            R"json(exactly matching:\n{\"tasks\":[{\"title\":\"...\",\"description\":\"...\",)json"
            R"json(\"acceptanceCriteria\":[\"...\"],\"effortCoefficient\":0.25}],\"notes\":)json"
            R"json(\"short advice for the consultant\"}\nRules: between 2 and 8 tasks; every )json"
            R"json(effortCoefficient is a number in (0,1]; all effortCoefficients MUST sum to exactly )json"
            R"json(1.0; titles are concise; descriptions are self-contained instructions; each task )json"
            R"json(has 1-4 testable acceptance criteria.","role":"system"},{"content":"TICKET: Login)json"
            R"json(\n\nDESCRIPTION:\nAdd SSO\n\nACCEPTANCE CRITERIA:\n- works\n\nCONSULTANT NOTE: )json"
            R"json(keep it small","role":"user"}],"model":"test-model"})json");
}

TEST_P(modelRoute, NativeDialectByteExact) {
  auto s = setup(envVars{{"LLM_API_STYLE", "anthropic"}});
  // The text is nested twice: the plan is quoted into the text block here, and the whole answer is
  // quoted again as the scripted body. The thinking block comes first, so taking the first content
  // block instead of the first text block would fail.
  const std::string answer =
      R"({"content":[{"type":"thinking","text":"hm"},{"type":"text","text":)" +
      quoted(R"({"task":{"title":"Ext","description":"d","effortCoefficient":2},"notes":"n"})") +
      "}]}";
  s.mock.script("[{\"status\":200,\"body\":" + quoted(answer) + "}]");
  // The source has no description, which is why the expected prompt shows an empty DESCRIPTION
  // section instead of leaving it out.
  const auto r = s.post("/v1/extend", R"({"title":"Src","extensionNote":"CSV"})");
  ASSERT_EQ(r.status, 200);
  // The coefficient 2 is the upper end of the range (0,2] given in the prompt and must come
  // through unchanged.
  EXPECT_EQ(r.body,
            "{\"model\":\"test-model\",\"notes\":\"n\",\"task\":{\"title\":\"Ext\",\"description\":"
            "\"d\",\"acceptanceCriteria\":null,\"effortCoefficient\":2}}\n");
  const auto calls = s.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("path").as_string(), "/v1/messages");
  EXPECT_EQ(header(calls[0], "x-api-key"), "test-key");
  EXPECT_EQ(header(calls[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(calls[0], "Authorization"), "<absent>");
  // The system prompt beside the messages, as the native dialect carries it.
  EXPECT_EQ(calls[0].at("body").as_string(),
            R"json({"max_tokens":4096,"messages":[{"content":"TICKET: Src\n\nDESCRIPTION:\n\n\n)json"
            R"json(EXTENSION NOTE (required scope): CSV","role":"user"}],"model":"test-model",)json"
            R"json("system":"You are an expert software project planner. You design exactly ONE )json"
            R"json(additional sibling task that extends the given task's functionality per the )json"
            R"json(extension note.\nRespond with ONLY a JSON object, no prose and no markdown fences, )json"
            R"json(exactly matching:\n{\"task\":{\"title\":\"...\",\"description\":\"...\",)json"
            R"json(\"acceptanceCriteria\":[\"...\"],\"effortCoefficient\":0.4},\"notes\":)json"
            R"json(\"short advice\"}\nRules: effortCoefficient is the effort RELATIVE to the source )json"
            R"json(task, a number in (0,2]."})json");
}

TEST_P(modelRoute, ProviderErrorIsNotRetriedAndReachesNotes) {
  auto s = setup();
  s.mock.script(R"([{"status":401,"body":"{\"error\":\"<bad> & key\"}"}])");
  const auto r = s.post("/v1/atomize", ticket);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(
      r.body.find(
          "\"model\":\"offline-fallback\",\"notes\":\"LLM unavailable (llm api status "
          "401: {\\\"error\\\":\\\"\\u003cbad\\u003e \\u0026 key\\\"}); deterministic split.\""),
      std::string::npos)
      << r.body;
  EXPECT_EQ(s.calls().size(), 1u);
  // The log comes from another process and may arrive after the reply, hence the wait. Counting
  // lines only after this one has been seen gives an earlier retry message the chance to show up.
  EXPECT_TRUE(s.svc->proc->waitStdout(
      R"("level":"WARN","msg":"llm atomize failed, using fallback","err":"llm api status 401: {\"error\":\"<bad> & key\"}")"));
  EXPECT_EQ(s.countLines("retrying once"), 0u);
}

TEST_P(modelRoute, RetryThenSuccessKeepsFirstNotes) {
  auto s = setup();
  // The first answer is rejected for its coefficient of 0 but carries notes; the second is valid,
  // has prose in front of the JSON and carries no notes. The reply must therefore combine the
  // second plan with the notes of the rejected first one.
  s.mock.script(
      "[" + textAnswer(R"({"tasks":[{"title":"A","effortCoefficient":0}],"notes":"first notes"})") +
      "," + textAnswer(R"(Sure! {"tasks":[{"title":"A","effortCoefficient":1}]})") + "]");
  const auto r = s.post("/v1/atomize", ticket);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"model\":\"test-model\",\"notes\":\"first notes\""), std::string::npos)
      << r.body;
  const auto calls = s.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Message 0 is the system prompt and message 1 the user prompt. The retry sends the full ticket
  // again with a reminder at its end, and does not quote the rejected reply.
  const auto second = json::parse(calls[1].at("body").as_string());
  const std::string user(second.at("messages").at(1).at("content").as_string());
  EXPECT_EQ(user,
            "TICKET: Login\n\nDESCRIPTION:\nAdd SSO\n\nACCEPTANCE CRITERIA:\n- works\n\n"
            "CONSULTANT NOTE: keep it small\n\nIMPORTANT: your previous reply was not valid JSON "
            "matching the schema. Reply with ONLY the JSON object.");
  EXPECT_TRUE(s.svc->proc->waitStdout(
      R"("msg":"llm response failed validation, retrying once","err":"invalid task entry")"));
  EXPECT_EQ(s.countLines("retrying once"), 1u);
}

TEST_P(modelRoute, TwoFailuresFallBack) {
  auto s = setup();
  // One scripted answer has to serve two calls, so this relies on the mock giving its last entry
  // again. Both replies then fail validation in the same way.
  s.mock.script("[" + textAnswer(R"({"tasks":[{"title":"A","effortCoefficient":0}]})") + "]");
  const auto r = s.post("/v1/atomize", ticket);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"notes\":\"LLM unavailable (invalid JSON after retry: invalid task "
                        "entry); deterministic split.\""),
            std::string::npos)
      << r.body;
  // The limit is one retry: a second bad reply leads to the deterministic split, not to a third
  // call.
  EXPECT_EQ(s.calls().size(), 2u);
  EXPECT_TRUE(s.svc->proc->waitStdout("llm atomize failed, using fallback"));
}

TEST_P(modelRoute, ReplyCapCountsDecodedBytes) {
  // 10 * 1024 * 1024 is 10485760 bytes. The padded body is filled with spaces to exactly this
  // length, so the 17 bytes of junk begin right after the cap.
  constexpr std::size_t cap = 10 * 1024 * 1024;
  const std::string reply = R"({"choices":[{"message":{"content":)" + quoted(goodSplit) + "}}]}";
  // Valid up to the cap, junk after it: only a cap at exactly 10 MiB of decoded bytes reads it.
  const std::string padded = reply + std::string(cap - reply.size(), ' ') + "junk past the cap";
  // The cap cuts inside the content string.
  const std::string overlong =
      R"({"choices":[{"message":{"content":)" + quoted(std::string(cap, 'x')) + "}}]}";
  const struct {
    const char* name;
    // A reference, so that rows do not copy bodies of over 10 MiB. The strings are declared before
    // the table and outlive it.
    const std::string& body;
    // Long runs of one character compress to a small fraction of the cap. A limit counted on the
    // compressed bytes would never be reached, and the gzip rows would give different results from
    // the plain ones.
    bool gzip;
    const char* want;
  } rows[] = {
      {"tail dropped", padded, false, "\"model\":\"test-model\""},
      {"tail dropped after gzip decoding", padded, true, "\"model\":\"test-model\""},
      {"cut inside the JSON", overlong, false, "LLM unavailable (decode chat completion: "},
      {"cut inside the gzip-decoded JSON", overlong, true,
       "LLM unavailable (decode chat completion: "},
  };
  // One service and one mock serve all the rows. Each pass scripts a new answer, and expecting a
  // count of 1 every time relies on that also restarting the mock's counters.
  auto s = setup();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    s.mock.script(std::string("[{\"status\":200,\"gzip\":") + (row.gzip ? "true" : "false") +
                      ",\"body\":" + quoted(row.body) + "}]",
                  false);
    const auto r = s.post("/v1/atomize", ticket);
    ASSERT_EQ(r.status, 200);
    // The message is cut to 300 characters to keep a failure readable.
    EXPECT_NE(r.body.find(row.want), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(s.stat("received"), 1);  // a reply that does not decode is not asked again
  }
}

TEST(ModelPath, BoundsAreNotEnforcedOnModelPlans) {
  modelSetup s;
  std::string tasks;
  // Twelve tasks exceed the 2 to 8 asked for in the prompt, and their coefficients sum to 1.2
  // instead of 1. The plan must still be used whole, without falling back.
  for (int i = 0; i < 12; ++i) {
    tasks += (i ? "," : "") + std::string(R"({"title":"t","effortCoefficient":0.1})");
  }
  s.mock.script("[" + textAnswer("{\"tasks\":[" + tasks + "]}") + "]");
  const auto r = s.post("/v1/atomize", ticket);
  ASSERT_EQ(r.status, 200);
  std::size_t n = 0;
  // After a hit, p moves on by one, so the next search cannot find the same title again.
  for (std::size_t p = 0; (p = r.body.find("\"title\":\"t\"", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 12u);
  EXPECT_NE(r.body.find("\"model\":\"test-model\""), std::string::npos);
}

// A coefficient far below the others' still gets a share, taken from the largest.
TEST(ModelPath, NoModelTaskIsLeftWithoutShare) {
  modelSetup s;
  // A's part of the total is 0.00004 / 1.00004, which would round to 0 at four decimals. It is
  // raised to 0.0001 and B gives that up, ending at 0.9999, so the sum stays 1.
  s.mock.script("[" +
                textAnswer(R"({"tasks":[{"title":"A","effortCoefficient":0.00004},)"
                           R"({"title":"B","effortCoefficient":1}]})") +
                "]");
  const auto r = s.post("/v1/atomize", ticket);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"model\":\"test-model\""), std::string::npos) << r.body;
  const auto a = r.body.find("\"title\":\"A\"");
  const auto b = r.body.find("\"title\":\"B\"");
  ASSERT_LT(a, b) << r.body;
  const std::string share = "\"effortCoefficient\":";
  // Both searches start at the task's title and must land on the same spot: the first coefficient
  // after it has to be the expected one, not a match in a later task. The closing brace rules out
  // longer numbers such as 0.00012.
  EXPECT_EQ(r.body.find(share, a), r.body.find(share + "0.0001}", a)) << r.body;
  EXPECT_EQ(r.body.find(share, b), r.body.find(share + "0.9999}", b)) << r.body;
}

TEST(ModelPath, ExtendCoefficientBounds) {
  // Input and expected output as text, so the numbers are compared as written. Values outside
  // (0,2] are replaced by 0.3 and not clamped: 2.5 becomes 0.3, not 2.
  const std::pair<const char*, const char*> rows[] = {
      {"2", "2"}, {"2.5", "0.3"}, {"0", "0.3"}, {"-1", "0.3"}, {"0.75", "0.75"}};
  modelSetup s;
  for (const auto& [in, want] : rows) {
    s.mock.script(
        "[" + textAnswer(std::string(R"({"task":{"title":"E","effortCoefficient":)") + in + "}}") +
        "]");
    const auto r = s.post("/v1/extend", R"({"extensionNote":"more"})");
    ASSERT_EQ(r.status, 200);
    // The brace ends the number; without it, an expected 2 would also match 2.5.
    EXPECT_NE(r.body.find(std::string("\"effortCoefficient\":") + want + "}"), std::string::npos)
        << in << " " << r.body;
  }
}

TEST(ModelPath, UnreachableProviderFallsBack) {
  // A port nothing listens on: the transport error goes to the notes.
  zedoredProcess svc(
      envVars{{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}});
  const auto r = request(svc.port, "POST", "/v1/extend", R"({"extensionNote":"x"})");
  ASSERT_EQ(r.status, 200);
  // The expected text stops after the URL because the cause that follows depends on the system.
  // The URL shows the endpoint path appended to the configured base.
  EXPECT_NE(
      r.body.find(
          "\"notes\":\"LLM unavailable (Post \\\"http://127.0.0.1:1/v1/chat/completions\\\": "),
      std::string::npos)
      << r.body;
}

TEST_P(modelRoute, ClientLeavingCancelsTheCall) {
  auto s = setup();
  s.mock.script("[" + textAnswer(goodSplit, 30000) + "]");
  {
    // The inner scope ends the connection's lifetime, which is how the client leaves. Waiting for
    // the mock to have received the call comes first, or there might be no call yet to cancel.
    rawConnection c(s.svc->port);
    c.send(atomizeRequest);
    ASSERT_TRUE(s.waitStat("received", 1));
  }
  // The answer is delayed far beyond the exchange, so a dropped call here means that the service
  // gave it up.
  EXPECT_TRUE(s.waitStat("dropped", 1)) << s.mock.stats();
}

TEST(ModelPath, SigtermDuringSlowCallExitsWithinTheDrain) {
  modelSetup s;
  s.mock.script("[" + textAnswer(goodSplit, 60000) + "]");
  rawConnection c(s.svc->port);
  c.send(atomizeRequest);
  ASSERT_TRUE(s.waitStat("received", 1));
  // Taken before the signal, so the measured time covers the whole drain.
  const auto start = std::chrono::steady_clock::now();
  s.svc->proc->signal(SIGTERM);
  s.svc->proc->signal(SIGINT);  // later signals change nothing
  // The call keeps running until shortly before the 10 s bound, then gives way to the
  // deterministic plan, which is still sent.
  const auto r = c.read(false, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"model\":\"offline-fallback\""), std::string::npos);
  // The lower bound shows that the signal did not cancel the call at once. It sits below the 10 s
  // bound because the call gives way shortly before that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(s.svc->proc->wait(20s), 0);
}

TEST(ModelPath, DrainLetsARunningCallFinishAndClosesAfterIt) {
  modelSetup s;
  s.mock.script("[" + textAnswer(goodSplit, 1500) + "]");
  rawConnection busy(s.svc->port);
  busy.send(atomizeRequest);
  // This connection completes a request and reads its reply, so it is open with nothing pending
  // when the signal arrives, while the other still waits on the model.
  rawConnection idle(s.svc->port);
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  ASSERT_TRUE(s.waitStat("received", 1));
  s.svc->proc->signal(SIGTERM);
  EXPECT_TRUE(idle.closedByPeer(5s));  // idle connections go at once
  // The delay is well inside the drain, so this reply carries the model's plan, unlike the slow
  // call in the test above.
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"model\":\"test-model\""), std::string::npos);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(s.svc->proc->wait(10s), 0);
}

// What the client sends while its request waits on the model is read beside the call (so a
// leaving client is noticed) and served after the reply, in order.
TEST(ModelPath, RequestsSentDuringACallAreAnsweredAfterIt) {
  modelSetup s;
  s.mock.script("[" + textAnswer(goodSplit, 1000) + "]");
  rawConnection c(s.svc->port);
  c.send(atomizeRequest);
  ASSERT_TRUE(s.waitStat("received", 1));
  // Two requests in a single write, sent only once the call is known to be under way. The three
  // reads below must return the plan, the health reply and the 404 in that order.
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto a = c.read();
  const auto b = c.read();
  const auto d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 200);
  EXPECT_NE(a->body.find("\"model\":\"test-model\""), std::string::npos) << a->body;
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(d->status, 404);
  // Bytes arriving during the call must not be mistaken for the client leaving, which would have
  // cancelled it.
  EXPECT_EQ(s.stat("dropped"), 0);
}

TEST(ModelPath, ThousandConcurrentCallsAllFromTheModel) {
  // A thousand simultaneous connections can exceed the default soft limit on open files, so it is
  // raised to the hard limit. This must come before modelSetup, because child processes inherit
  // the limit when they start.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  modelSetup s;
  s.mock.script("[" + textAnswer(goodSplit, 1000) + "]", false);
  EXPECT_EQ(atomizeAllAtOnce(s.svc->port, 1000), 1000);
  // The bound is half of the thousand because connecting takes time, and early calls may finish
  // before the last ones begin. Calls made one after another would stay near 1.
  EXPECT_GE(s.stat("maxInFlight"), 500);  // they waited on the provider together
}

}  // namespace

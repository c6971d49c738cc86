// What operators see of the real binary: request ids, the request log, the lifecycle lines, the
// start-up warnings, the command line, and the metrics port checked with Prometheus's own tools.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/config.hpp"
#include "support/build.hpp"
#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace json = boost::json;

// The log line with this msg and requestId, once written (after the reply, so it may lag).
std::optional<json::object> waitEvent(childProcess& p, const std::string& msg, const std::string& id,
                                      std::chrono::seconds limit = 20s) {
  // The limit is checked between rounds and a round may wait a full second, so a line that never
  // comes is given up at most about a second late.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The closing quote belongs to the needle, so looking for rid-1 does not stop at a line that
  // carries rid-10.
  const std::string needle = "\"requestId\":\"" + id + "\"";
  while (std::chrono::steady_clock::now() < deadline) {
    if (!p.waitStdout(needle, 1s)) continue;
    for (const auto& line : p.stdoutLines()) {
      // Lines of other requests are dropped on their raw text, before any parsing. A request can
      // have several lines with its id, such as a WARN line and its request line, so the msg still
      // has to be compared below.
      if (line.find(needle) == std::string::npos) continue;
      auto o = json::parse(line).as_object();
      if (o.at("msg").as_string() == msg) return o;
    }
    // The line is written after the reply: give the service's thread a moment.
    std::this_thread::sleep_for(5ms);
  }
  // Callers assert on the result before they dereference it, so a missing line fails the test with
  // the id in the message.
  return std::nullopt;
}

// Meant for lines that carry no request id, such as serving or drain ended. The msg is matched
// with its quotes, so one message that is the start of another does not match it.
std::optional<json::object> waitMsg(childProcess& p, const std::string& msg) {
  const auto line = p.waitStdout("\"msg\":\"" + msg + "\"");
  if (!line) return std::nullopt;
  return json::parse(*line).as_object();
}

// Values are read as JSON strings, numbers included: a status logged as 200 instead of "200" would
// make as_string throw and fail the test. An absent key gives "<absent>", which keeps it apart
// from a key that is there with an empty value, as fallbackReason is for a plan from the model.
std::string attr(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v == nullptr ? "<absent>" : std::string(v->as_string());
}

// Whatever is passed as extra lands between two header lines, so it must be made of whole lines
// that each end in CRLF. Content-Length is taken from the body, so even a body of broken JSON
// arrives as a complete request.
std::string post(const std::string& path, const std::string& body, const std::string& id,
                 const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + id + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

httpResponse roundTrip(unsigned short port, const std::string& bytes) {
  rawConnection c(port);
  c.send(bytes);
  auto r = c.read();
  // Throwing ends the calling test as failed, so callers can use the reply without checking for
  // one.
  if (!r) throw std::runtime_error("no reply");
  return *r;
}

TEST(RequestIds, EchoedOnEveryReplyAndCarriedByItsLogLine) {
  // The token makes the 401 row possible, and the low header limit makes the 431 row possible with
  // a small request.
  zedoredProcess svc(envVars{{"ZEDORED_TOKEN", "t"}, {"ACCESS_LOG", "on"},
                             {"ZEDORED_HEADER_LIMIT", "512"}});
  // At 600 bytes the padding alone is over the limit of 512, so the head of rid-7 overflows in
  // X-Pad, after its X-Request-Id line.
  const std::string pad(600, 'p');
  // Requests are spelled out as bytes because several rows need heads that a well-behaved client
  // would not send. A null id means the service has to make one, either because none was sent or
  // because the one sent has a space in it. The path is the one expected in the log, without the
  // query: /nope?q=secret is logged as /nope.
  const struct {
    const char* id;
    std::string bytes;
    int status;
    const char* path;
  } rows[] = {
      {"rid-1", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: rid-1\r\n\r\n", 200, "/healthz"},
      {"rid-2", "GET /nope?q=secret HTTP/1.1\r\nHost: x\r\nX-Request-Id: rid-2\r\n\r\n", 404, "/nope"},
      {"rid-3", post("/healthz", "{}", "rid-3"), 405, "/healthz"},
      {"rid-4", "GET //healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: rid-4\r\n\r\n", 301, "//healthz"},
      {"rid-5", post("/v1/atomize", "{}", "rid-5"), 401, "/v1/atomize"},
      {"rid-6", post("/v1/atomize", "{", "rid-6", "Authorization: Bearer t\r\n"), 400, "/v1/atomize"},
      // The fields before the one that overflows are read: the caller's id is known.
      {"rid-7", "GET /healthz HTTP/1.1\r\nX-Request-Id: rid-7\r\nX-Pad: " + pad + "\r\n\r\n", 431, ""},
      {"rid-8", "GET /healthz HTTP/1.1\r\nX-Request-Id: rid-8\r\nno colon here\r\n\r\n", 400, "/healthz"},
      // An HTTP/1.1 request without Host is refused like any other unreadable head.
      {"rid-9", "GET /healthz HTTP/1.1\r\nX-Request-Id: rid-9\r\n\r\n", 400, "/healthz"},
      {nullptr, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: has space\r\n\r\n", 200, "/healthz"},
      {nullptr, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/healthz"},
  };
  for (const auto& row : rows) {
    const auto r = roundTrip(svc.port, row.bytes);
    EXPECT_EQ(r.status, row.status) << row.bytes;
    const std::string id = r.header("X-Request-Id");
    if (row.id != nullptr) {
      EXPECT_EQ(id, row.id);
    } else {
      // A made id can't be known beforehand, so its length is what gets checked; this also shows
      // that "has space" was replaced and not echoed.
      EXPECT_EQ(id.size(), 32u) << id;
    }
    // The search uses the id from the reply, not the one in the row, so made ids are traced to
    // their log line as well.
    const auto line = waitEvent(*svc.proc, "request", id);
    ASSERT_TRUE(line) << id;
    EXPECT_EQ(attr(*line, "status"), std::to_string(row.status)) << id;
    if (row.status != 431) {
      EXPECT_EQ(attr(*line, "path"), row.path) << id;
    }
  }
  // Ids made here differ from request to request.
  EXPECT_NE(request(svc.port, "GET", "/healthz").header("X-Request-Id"),
            request(svc.port, "GET", "/healthz").header("X-Request-Id"));
}

TEST(RequestLog, DescribesThePlan) {
  modelSetup s(envVars{{"ACCESS_LOG", "on"}, {"LOG_DETAIL", "on"}});
  const std::string bad = textAnswer("not json");
  // Each row scripts the mock for one outcome: a usable answer, an error status, and two unusable
  // answers. The last needs two because an invalid answer is retried once, and the fallback
  // follows when the second is invalid too. Its provider status is still 200, since the provider
  // did reply.
  const struct {
    const char* id;
    std::string script;
    const char* source;
    const char* reason;
    const char* providerStatus;
    const char* retried;
  } rows[] = {
      {"model", "[" + textAnswer(goodSplit) + "]", "model", "", "200", "false"},
      {"status", R"([{"status":503,"body":"busy"}])", "fallback", "provider_status", "503", "false"},
      {"invalid", "[" + bad + "," + bad + "]", "fallback", "invalid_answer", "200", "true"},
  };
  for (const auto& row : rows) {
    s.mock.script(row.script);
    const auto r = roundTrip(s.svc->port, post("/v1/atomize", ticket, row.id));
    // A fallback is a 200 to the caller as well; the log line is where the cause shows.
    ASSERT_EQ(r.status, 200) << row.id;
    const auto line = waitEvent(*s.svc->proc, "request", row.id);
    ASSERT_TRUE(line) << row.id;
    EXPECT_EQ(attr(*line, "method"), "POST");
    EXPECT_EQ(attr(*line, "path"), "/v1/atomize");
    EXPECT_EQ(attr(*line, "status"), "200");
    // bytesIn covers the head as well as the body. Building the same request again gives the same
    // bytes, so its size is the exact number expected.
    EXPECT_EQ(attr(*line, "bytesIn"), std::to_string(post("/v1/atomize", ticket, row.id).size()));
    const auto out = std::stoul(attr(*line, "bytesOut"));  // the head's size varies with the date
    // The head may take from 101 to 399 bytes on top of the body, which is enough to show that
    // bytesOut counts it.
    EXPECT_GT(out, r.body.size() + 100) << row.id;
    EXPECT_LT(out, r.body.size() + 400) << row.id;
    EXPECT_EQ(attr(*line, "source"), row.source) << row.id;
    EXPECT_EQ(attr(*line, "fallbackReason"), row.reason) << row.id;
    EXPECT_EQ(attr(*line, "providerStatus"), row.providerStatus) << row.id;
    EXPECT_EQ(attr(*line, "retried"), row.retried) << row.id;
    // The model's time is part of the request's time, so it can't be the larger of the two.
    EXPECT_GE(std::stod(attr(*line, "durationMs")), std::stod(attr(*line, "modelMs"))) << row.id;
  }
  // With detail the WARN lines keep their msg and err and gain the request's id and model time.
  const auto retry = waitEvent(*s.svc->proc, "llm response failed validation, retrying once", "invalid");
  ASSERT_TRUE(retry);
  // Boost.JSON keeps members in the order they were parsed, so index 3 is the fourth member of the
  // line. Fields put in ahead of err would move it and fail here.
  EXPECT_EQ(retry->begin()[3].key(), "err");
  EXPECT_NE(attr(*retry, "modelMs"), "<absent>");
  const auto fell = waitEvent(*s.svc->proc, "llm atomize failed, using fallback", "status");
  ASSERT_TRUE(fell);
  EXPECT_EQ(attr(*fell, "err"), "llm api status 503: busy");
  EXPECT_NE(attr(*fell, "modelMs"), "<absent>");
}

// A caller's W3C trace context reaches each of its model calls (the retry's too) and names the
// trace in its request line; a caller without one, or with an unusable one, sees nothing new.
TEST(RequestLog, TraceContextForwardedAndLogged) {
  modelSetup s(envVars{{"ACCESS_LOG", "on"}});
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string later = "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string state = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7";
  const std::string bad = textAnswer("not json");
  const struct {
    const char* id;
    std::string headers;
    std::string wantParent;  // on every model call; "<absent>" for none
    std::string wantState;
    const char* wantTraceId;
  } rows[] = {
      {"traced", "traceparent: " + parent + "\r\ntracestate: congo=t61rcWkgMzE\r\n"
                 "tracestate: rojo=00f067aa0ba902b7\r\n", parent, state,
       "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"untraced", "", "<absent>", "<absent>", "<absent>"},
      {"zero-trace-id", "traceparent: 00-00000000000000000000000000000000-00f067aa0ba902b7-01\r\n"
                        "tracestate: congo=t61rcWkgMzE\r\n", "<absent>", "<absent>", "<absent>"},
      {"two-parents", "traceparent: " + parent + "\r\ntraceparent: " + parent + "\r\n",
       "<absent>", "<absent>", "<absent>"},
      {"long-state", "traceparent: " + parent + "\r\ntracestate: a=" + std::string(600, 'x') + "\r\n",
       parent, "<absent>", "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"bad-state", "traceparent: " + parent + "\r\ntracestate: A=1\r\n", parent, "<absent>",
       "4bf92f3577b34da6a3ce929d0e0e4736"},
      // A version this service does not know goes on as version 00 of the fields it knows.
      {"later-version-long", "traceparent: " + later + "-" + std::string(3000, 'x') + "\r\n",
       parent, "<absent>", "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"later-version", "traceparent: " + later + "-\"\xff\r\ntracestate: " + state + "\r\n",
       parent, state, "4bf92f3577b34da6a3ce929d0e0e4736"},
  };
  for (const auto& row : rows) {
    s.mock.script("[" + bad + "," + textAnswer(goodSplit) + "]");  // one retry: two calls
    const auto r = roundTrip(s.svc->port, post("/v1/atomize", ticket, row.id, row.headers));
    ASSERT_EQ(r.status, 200) << row.id;
    EXPECT_EQ(r.header("traceparent"), "") << row.id;  // nothing goes back to the caller
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 2u) << row.id;
    for (const auto& call : calls) {
      EXPECT_EQ(header(call, "traceparent"), row.wantParent) << row.id;
      EXPECT_EQ(header(call, "tracestate"), row.wantState) << row.id;
    }
    const auto line = waitEvent(*s.svc->proc, "request", row.id);
    ASSERT_TRUE(line) << row.id;
    EXPECT_EQ(attr(*line, "traceId"), row.wantTraceId) << row.id;
    if (std::string(row.wantTraceId) != "<absent>") {
      EXPECT_EQ((line->end() - 1)->key(), "traceId") << row.id;  // added at the end
    }
  }
}

// The end of a client's stream while its model call waits cancels the call as a departure does,
// though the client may still be reading: a half-closed one gets its plan, and its line and the
// counters say what it got. A reset leaves nobody to write to: that one is counted as left.
TEST(RequestLog, AClientThatEndsItsStreamGetsThePlanIfItStillReads) {
  modelSetup s(envVars{{"ACCESS_LOG", "on"}, {"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(*s.svc);
  const struct {
    const char* id;
    bool reset;
    const char* status;
  } rows[] = {{"half-closed", false, "200"}, {"reset", true, "499"}};
  for (const auto& row : rows) {
    s.mock.script("[" + textAnswer(goodSplit, 30000) + "]");
    rawConnection c(s.svc->port);
    ASSERT_TRUE(c.send(post("/v1/atomize", ticket, row.id)));
    ASSERT_TRUE(s.waitStat("received", 1)) << row.id;
    std::size_t bodySize = 0;
    if (row.reset) {
      c.reset();
    } else {
      c.shutdownWrite();
      const auto r = c.read();
      ASSERT_TRUE(r) << row.id;
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find(R"("model":"offline-fallback")"), std::string::npos) << r->body;
      EXPECT_TRUE(c.closedByPeer());
      bodySize = r->body.size();
    }
    const auto line = waitEvent(*s.svc->proc, "request", row.id);
    ASSERT_TRUE(line) << row.id;
    EXPECT_EQ(attr(*line, "status"), row.status) << row.id;
    EXPECT_EQ(attr(*line, "fallbackReason"), "cancelled") << row.id;
    EXPECT_EQ(attr(*line, "bytesIn"), std::to_string(post("/v1/atomize", ticket, row.id).size()));
    if (!row.reset) {
      EXPECT_GT(std::stoul(attr(*line, "bytesOut")), bodySize + 100) << row.id;
    }
  }
  ASSERT_TRUE(waitSeries(metrics, "zedored_requests_in_flight", "0"));
  const std::string text = scrape(metrics);
  const struct {
    const char* series;
    const char* value;
  } series[] = {
      {R"(zedored_http_requests_total{route="/v1/atomize",status="200"})", "1"},
      {R"(zedored_http_requests_total{route="/v1/atomize",status="499"})", "1"},
      {"zedored_model_calls_cancelled_total", "2"},
      {R"(zedored_plans_total{source="fallback",reason="cancelled"})", "2"},
  };
  for (const auto& row : series) EXPECT_EQ(valueOf(text, row.series), row.value) << row.series;
}

// The provider's own names for its model and its reply join the request line only when asked
// for, and only when the reply named them; the line of everyone else keeps its keys.
TEST(RequestLog, ProviderModelAndResponseIdWhenAskedFor) {
  const std::vector<std::string> keys = {
      "time",    "level",          "msg",        "method",      "path",        "status",
      "bytesIn", "bytesOut",       "durationMs", "requestId",   "source",      "fallbackReason",
      "modelMs", "providerStatus", "retried",    "inputTokens", "outputTokens"};
  // 304 code points with a quote and a control character, as the reply's JSON spells them: cut
  // to 128, and escaped by the logger.
  std::string longId = R"(id\"\u0001)";
  std::string longWant = "id\"\x01";
  const char* accents[] = {"\u00e9", "\u00e8", "\u00ea"};
  for (int i = 0; i < 300; ++i) {
    longId += i % 3 == 0 ? R"(\u00e9)" : i % 3 == 1 ? R"(\u00e8)" : R"(\u00ea)";
    if (i < 124) longWant += accents[i % 3];
  }
  for (const char* style : {"openai", "anthropic"}) {
    const bool chat = std::string(style) == "openai";
    const auto answer = [&](const std::string& id, const std::string& model) {
      const std::string named = (id.empty() ? "" : "\"id\":\"" + id + "\",") +
                                (model.empty() ? "" : "\"model\":\"" + model + "\",");
      const std::string body =
          chat
              ? "{" + named + "\"choices\":[{\"message\":{\"content\":" + quoted(goodSplit) + "}}]}"
              : "{" + named + "\"content\":[{\"type\":\"text\",\"text\":" + quoted(goodSplit) +
                    "}]}";
      return "{\"status\":200,\"body\":" + quoted(body) + "}";
    };
    const struct {
      const char* id;
      std::string script;
      const char* wantModel;  // "<absent>" when the line has none
      std::string wantId;
    } rows[] = {
        {"named", "[" + answer("resp-1", "model-2026-01") + "]", "model-2026-01", "resp-1"},
        {"id-only", "[" + answer("resp-2", "") + "]", "<absent>", "resp-2"},
        {"long", "[" + answer(longId, "m") + "]", "m", longWant},
        {"no-reply", R"([{"status":503,"body":"busy"}])", "<absent>", "<absent>"},
    };
    for (const bool on : {true, false}) {
      SCOPED_TRACE(std::string(style) + (on ? ", LOG_PROVIDER_IDS=on" : ", LOG_PROVIDER_IDS=off"));
      modelSetup s(envVars{
          {"ACCESS_LOG", "on"}, {"LLM_API_STYLE", style}, {"LOG_PROVIDER_IDS", on ? "on" : "off"}});
      for (const auto& row : rows) {
        s.mock.script(row.script);
        const auto r = roundTrip(s.svc->port, post("/v1/atomize", ticket, row.id));
        ASSERT_EQ(r.status, 200) << row.id;
        const auto line = waitEvent(*s.svc->proc, "request", row.id);
        ASSERT_TRUE(line) << row.id;
        std::vector<std::string> got;
        for (const auto& kv : *line) got.emplace_back(kv.key());
        std::vector<std::string> want = keys;
        if (on && std::string(row.wantModel) != "<absent>") want.emplace_back("providerModel");
        if (on && row.wantId != "<absent>") want.emplace_back("responseId");
        EXPECT_EQ(got, want) << row.id;
        if (!on) continue;
        EXPECT_EQ(attr(*line, "providerModel"), row.wantModel) << row.id;
        EXPECT_EQ(attr(*line, "responseId"), row.wantId) << row.id;
      }
    }
  }
}

TEST(Lifecycle, ServingLineDrainLinesAndReadiness) {
  // Port 0 leaves the choice of the metrics port to the system, so the test has to ask for it; the
  // serving line must then report that same port and not the 0 from the settings.
  modelSetup s(envVars{{"METRICS_PORT", "0"}, {"LOG_DETAIL", "on"}});
  const unsigned short metrics = metricsPortOf(*s.svc);
  const auto serving = waitMsg(*s.svc->proc, "serving");
  ASSERT_TRUE(serving);
  // Nothing here sets the gate, the body limit or the access log, so those rows pin their
  // defaults. The body limit is 4 * 1024 * 1024 = 4194304 bytes.
  const struct {
    const char* key;
    std::string value;
  } rows[] = {
      {"port", std::to_string(s.svc->port)},
      {"dialect", "openai"},
      {"model", "test-model"},
      {"providerOrigin", "http://127.0.0.1:" + std::to_string(s.mock.port)},
      {"gate", "off"},
      {"bodyLimit", "4194304"},
      {"metricsPort", std::to_string(metrics)},
      {"accessLog", "off"},
  };
  for (const auto& row : rows) EXPECT_EQ(attr(*serving, row.key), row.value) << row.key;
  // The listening line has to stay the very first on standard output even with LOG_DETAIL on; the
  // added lines come after it.
  EXPECT_NE(s.svc->proc->stdoutLines().front().find("\"msg\":\"zedored-mock listening\""),
            std::string::npos);
  EXPECT_EQ(request(metrics, "GET", "/readyz").status, 200);

  // The answer is held back for 1.5 s, and that is the window in which the signal, the drain line
  // and the readiness check below have to take place.
  s.mock.script("[" + textAnswer(goodSplit, 1500) + "]");
  rawConnection busy(s.svc->port);
  busy.send(atomizeRequest);
  // The signal must not go out before the request has reached the provider, or the drain might
  // start with nothing in flight and the counts below would be 0.
  ASSERT_TRUE(s.waitStat("received", 1));
  s.svc->proc->signal(SIGTERM);
  const auto started = waitMsg(*s.svc->proc, "drain started");
  ASSERT_TRUE(started);
  EXPECT_EQ(attr(*started, "requestsInFlight"), "1");
  EXPECT_EQ(attr(*started, "connections"), "1");
  // The metrics port goes on answering during the drain, and its 503 says that no new traffic
  // should be sent here, while the request already running is still served.
  EXPECT_EQ(request(metrics, "GET", "/readyz").status, 503);
  const auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const auto ended = waitMsg(*s.svc->proc, "drain ended");
  ASSERT_TRUE(ended);
  // The one request in flight at the start is the one that finished; together with cut at 0 this
  // accounts for it.
  EXPECT_EQ(attr(*ended, "finished"), "1");
  EXPECT_EQ(attr(*ended, "cut"), "0");
  EXPECT_NE(attr(*ended, "elapsedMs"), "<absent>");
  EXPECT_EQ(s.svc->proc->wait(15s), 0);
  // Without ACCESS_LOG no request is logged.
  for (const auto& line : s.svc->proc->stdoutLines()) {
    EXPECT_EQ(line.find("\"msg\":\"request\""), std::string::npos) << line;
  }
}

TEST(Lifecycle, RequestsCutByTheDrainAreCounted) {
  // A model call gives way to the deterministic plan before the deadline; a body that never
  // arrives keeps its request running until the drain ends.
  zedoredProcess svc(
      envVars{{"ZEDORED_DRAIN_TIMEOUT", "200ms"}, {"LOG_DETAIL", "on"}, {"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(svc);
  rawConnection busy(svc.port);
  // The head promises 100 bytes of body and one is sent, so the request waits for 99 more that do
  // not come.
  busy.send("POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  // Once the gauge is at 1 the service has taken in the request. Signalling earlier could let the
  // drain end with nothing to cut.
  ASSERT_TRUE(waitSeries(metrics, "zedored_requests_in_flight", "1"));
  svc.proc->signal(SIGTERM);
  const auto ended = waitMsg(*svc.proc, "drain ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(attr(*ended, "finished"), "0");
  EXPECT_EQ(attr(*ended, "cut"), "1");
  // Cutting a request does not turn the shutdown into a failure: the exit status is 0, as it is
  // after a drain in which everything finished.
  EXPECT_EQ(svc.proc->wait(15s), 0);
}

// The checks that only warn go to standard error, so they stay on without touching the log.
TEST(StartupChecks, WarnOnStandardErrorThenServeAsConfigured) {
  // Three settings are wrong at once: a blank key, a base URL that is no URL, and a style with a
  // capital letter. Each must get its own warning, so one mistake does not hide the next.
  zedoredProcess svc(envVars{{"ANTHROPIC_API_KEY", " "},
                             {"ANTHROPIC_OPENAI_BASE_URL", "not-a-url"},
                             {"LLM_API_STYLE", "Anthropic"},
                             {"LOG_DETAIL", "on"}});
  const auto serving = waitMsg(*svc.proc, "serving");
  ASSERT_TRUE(serving);
  EXPECT_EQ(attr(*serving, "dialect"), "openai");  // what the style actually selects
  for (const char* variable : {"ANTHROPIC_OPENAI_BASE_URL", "LLM_API_STYLE", "ANTHROPIC_API_KEY"}) {
    EXPECT_TRUE(svc.proc->waitStderr(
        "zedored: " + std::string(variable) + " will not work as written: ", 5s))
        << variable;
  }
  const auto lines = svc.proc->stdoutLines();
  // The first line shows the style as written, while the dialect checked above is the one in use.
  // The mismatch between the two is what the warning is about.
  EXPECT_EQ(json::parse(lines.front()).at("llm").as_string(), "anthropic:Anthropic");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("\"level\":\"WARN\""), std::string::npos) << line;
  }
  const auto r = request(svc.port, "POST", "/v1/atomize", ticket);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"model\":\"offline-fallback\""), std::string::npos);

  // The opposite case, with usable settings, must stay silent. Absence can't be waited for, so the
  // check takes the full second and shows that no warning came within it.
  zedoredProcess quiet(envVars{
      {"ANTHROPIC_API_KEY", "k"}, {"LLM_API_STYLE", "anthropic"}, {"ZEDORED_TOKEN", "t"}});
  EXPECT_FALSE(quiet.proc->waitStderr("will not work as written", 1s));
}

TEST(CommandLine, HelpVersionAndIgnoredArguments) {
  // The first argument decides: --help with something after it still prints the help, but
  // --version after serve is ignored like any unknown word, and the service starts.
  const struct {
    std::vector<std::string> args;
    const char* outHas;  // nullptr: the service starts, says on standard error what it ignores
  } rows[] = {
      {{"--help"}, "usage: zedored"},    {{"--help", "x"}, "usage: zedored"},
      {{"--version"}, "zedored "},       {{"--verbose"}, nullptr},
      {{"serve", "--version"}, nullptr},
  };
  for (const auto& row : rows) {
    if (row.outHas == nullptr) {
      zedoredProcess svc({}, "", row.args);
      std::string ignored;
      // Builds the list as the service prints it, each argument quoted with a space before it:
      // serve and --version give ' "serve" "--version"' right after the colon.
      for (const auto& a : row.args) ignored += " \"" + a + "\"";
      EXPECT_TRUE(svc.proc->waitStderr(
          "zedored: ignoring command-line arguments (settings come from the environment):" +
              ignored,
          5s))
          << row.args[0];
      EXPECT_EQ(request(svc.port, "GET", "/healthz").status, 200) << row.args[0];
      // These rows started a real service that would run on, so it is stopped with a signal; the
      // rows below must exit on their own.
      svc.proc->signal(SIGTERM);
      EXPECT_EQ(svc.proc->wait(15s), 0) << row.args[0];
      continue;
    }
    childProcess p(ZEDORED_BIN, row.args, {});
    ASSERT_EQ(p.wait(20s), 0) << row.args[0];
    const auto out = p.stdoutLines();
    ASSERT_FALSE(out.empty());
    // rfind with position 0 can match at the very start and nowhere else, which makes this a test
    // for a prefix.
    EXPECT_EQ(out.front().rfind(row.outHas, 0), 0u) << out.front();
    if (row.args[0] == "--version") {
      EXPECT_NE(out.front().find("(commit "), std::string::npos) << out.front();
    } else {
      // The help is compared with the service's own table of settings, so a setting added there
      // without a help line of its own, indented by two spaces, fails here.
      for (const auto& r : zedored::configTable()) {
        bool found = false;
        for (const auto& l : out) found = found || l == "  " + std::string(r.env);
        EXPECT_TRUE(found) << r.env;
      }
    }
  }
}

// ---- the metrics port, checked with Prometheus's own tools ----

std::filesystem::path tempDir(const std::string& stem) {
  // The process id keeps test processes that run side by side apart, and the clock value does so
  // for calls within one process. Callers remove the directory themselves.
  auto d = std::filesystem::temp_directory_path() /
           (stem + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(d);
  return d;
}

TEST(Metrics, PromtoolAcceptsAScrapeAfterTrafficOfEveryKind) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  modelSetup s(envVars{{"METRICS_PORT", "0"}, {"ZEDORED_TOKEN", "t"}, {"ZEDORED_HEADER_LIMIT", "512"}});
  const unsigned short metrics = metricsPortOf(*s.svc);
  const std::string auth = "Authorization: Bearer t\r\n";
  const std::string bad = textAnswer("not json");
  s.mock.script("[" + textAnswer(goodSplit) + R"(,{"status":500,"body":"x"},)" + bad + "," + bad +
                "]");
  EXPECT_EQ(roundTrip(s.svc->port, post("/v1/atomize", ticket, "a", auth)).status, 200);  // model
  EXPECT_EQ(roundTrip(s.svc->port, post("/v1/atomize", ticket, "b", auth)).status, 200);  // 500
  EXPECT_EQ(roundTrip(s.svc->port, post("/v1/extend", R"({"extensionNote":"x"})", "c", auth)).status,
            200);  // invalid twice
  const struct {
    std::string bytes;
    int status;
  } others[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /v1/atomize HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"GET //healthz HTTP/1.1\r\nHost: x\r\n\r\n", 301},
      {post("/v1/atomize", ticket, "d"), 401},
      {post("/v1/atomize", "[", "e", auth), 400},
      {"GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(600, 'p') + "\r\n\r\n", 431},
      {"GET /healthz HTTP/1.1\r\n\r\n", 400},  // no Host
  };
  for (const auto& o : others) EXPECT_EQ(roundTrip(s.svc->port, o.bytes).status, o.status);
  // A client that leaves while its call waits, by a reset: nothing can be written to it.
  s.mock.script("[" + textAnswer(goodSplit, 30000) + "]");
  {
    rawConnection c(s.svc->port);
    c.send(post("/v1/atomize", ticket, "f", auth));
    ASSERT_TRUE(s.waitStat("received", 1));
    c.reset();
  }
  // The call is counted as cancelled first; the request, its 499 and its time once the session
  // has seen the client gone, a little later.
  ASSERT_TRUE(waitSeries(metrics, "zedored_model_calls_cancelled_total", "1"));
  ASSERT_TRUE(
      waitSeries(metrics, R"(zedored_http_requests_total{route="/v1/atomize",status="499"})", "1"));
  ASSERT_TRUE(waitSeries(metrics, "zedored_requests_in_flight", "0"));

  const std::string text = scrape(metrics);
  const auto dir = tempDir("zedored-scrape");
  {
    std::ofstream(dir / "scrape.txt") << text;
  }
  EXPECT_EQ(std::system(("promtool check metrics < " + (dir / "scrape.txt").string()).c_str()), 0)
      << text;
  std::filesystem::remove_all(dir);
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {R"(zedored_http_requests_total{route="/v1/atomize",status="200"})", "2"},
      {R"(zedored_http_requests_total{route="/v1/atomize",status="401"})", "1"},
      {R"(zedored_http_requests_total{route="/v1/atomize",status="400"})", "1"},
      {R"(zedored_http_requests_total{route="/v1/atomize",status="405"})", "1"},
      {R"(zedored_http_requests_total{route="/v1/extend",status="200"})", "1"},
      {R"(zedored_http_requests_total{route="unmatched",status="404"})", "1"},
      {R"(zedored_http_requests_total{route="unmatched",status="301"})", "1"},
      {R"(zedored_http_requests_total{route="unmatched",status="431"})", "1"},
      {R"(zedored_http_requests_total{route="unmatched",status="400"})", "1"},
      {R"(zedored_plans_total{source="model",reason="none"})", "1"},
      {R"(zedored_plans_total{source="fallback",reason="provider_status"})", "1"},
      {R"(zedored_plans_total{source="fallback",reason="invalid_answer"})", "1"},
      {R"(zedored_plans_total{source="fallback",reason="cancelled"})", "1"},
      {R"(zedored_provider_responses_total{status="200"})", "3"},
      {R"(zedored_provider_responses_total{status="500"})", "1"},
      {R"(zedored_provider_call_duration_seconds_count)", "5"},
      // Every request to the route is timed: 200, 401, 400, 405 and the one whose client left.
      {R"(zedored_http_request_duration_seconds_count{route="/v1/atomize"})", "6"},
      {R"(zedored_http_requests_total{route="/v1/atomize",status="499"})", "1"},
      {"zedored_model_retries_total", "1"},
      {"zedored_model_calls_in_flight", "0"},
      {"zedored_requests_in_flight", "0"},
  };
  for (const auto& row : rows) EXPECT_EQ(valueOf(text, row.series), row.value) << row.series;
}

// Tokens as both dialects report them, the native cache counts included, summed over a request's
// two calls in its log line and over all calls in the metrics.
TEST(Metrics, TokensOfBothDialectsInTheRequestLogAndTheCounters) {
  for (const char* style : {"openai", "anthropic"}) {
    SCOPED_TRACE(style);
    // Each dialect gets a fresh service, so its counters start from zero and the totals below are
    // the same for both.
    modelSetup s(envVars{{"ACCESS_LOG", "on"}, {"METRICS_PORT", "0"}, {"LLM_API_STYLE", style}});
    const unsigned short metrics = metricsPortOf(*s.svc);
    // The first answer is no plan but reports usage all the same, so the totals show whether the
    // tokens of a rejected answer are counted.
    s.mock.script(R"([{"text":"not json","usage":{"input":10,"output":2}},{"text":)" +
                  quoted(goodSplit) +
                  R"(,"usage":{"input":100,"output":20,"cacheRead":30,"cacheWrite":7}}])");
    const auto r = roundTrip(s.svc->port, post("/v1/atomize", ticket, "tokens"));
    EXPECT_NE(r.body.find("\"model\":\"test-model\""), std::string::npos) << r.body;
    const auto line = waitEvent(*s.svc->proc, "request", "tokens");
    ASSERT_TRUE(line);
    EXPECT_EQ(attr(*line, "retried"), "true");
    // Input is 10 from the rejected answer plus 100 + 30 + 7 from the second, with the cache reads
    // and writes counted as input: 147. Output is 2 + 20 = 22.
    EXPECT_EQ(attr(*line, "inputTokens"), "147");
    EXPECT_EQ(attr(*line, "outputTokens"), "22");
    // No reply, no tokens.
    s.mock.script(R"([{"status":503,"body":"busy"}])");
    roundTrip(s.svc->port, post("/v1/atomize", ticket, "none"));
    const auto none = waitEvent(*s.svc->proc, "request", "none");
    ASSERT_TRUE(none);
    EXPECT_EQ(attr(*none, "inputTokens"), "0");
    EXPECT_EQ(attr(*none, "outputTokens"), "0");
    const std::string text = scrape(metrics);
    // The totals match the first request alone, so the 503 in between added nothing.
    EXPECT_EQ(valueOf(text, R"(zedored_provider_tokens_total{kind="input"})"), "147") << text;
    EXPECT_EQ(valueOf(text, R"(zedored_provider_tokens_total{kind="output"})"), "22");
  }
}

// Sends n pipelined health checks on one connection and reads their replies; false when a reply
// is missing or not a 200 within a generous bound.
bool pipelineHealthChecks(unsigned short port, int n) {
  rawConnection c(port);
  const std::string one = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string marker = "HTTP/1.1 200 OK\r\n";
  // Sending everything before reading could fill the socket buffers in both directions and leave
  // both sides stuck. A batch is 500 * 34 = 17,000 bytes, and its replies are read before the next
  // one goes out. Requests go out in whole batches, so n should be a multiple of 500; 600 would
  // send 1,000.
  constexpr int batch = 500;
  std::string batchBytes;
  for (int i = 0; i < batch; ++i) batchBytes += one;
  std::string carry;
  char buf[1 << 16];
  for (int sent = 0; sent < n; sent += batch) {
    if (!c.send(batchBytes)) return false;
    int seen = 0;
    while (seen < batch) {
      pollfd pfd{c.fd(), POLLIN, 0};
      // The 30 s apply to each wait for more bytes, not to the whole run, so a slow build passes
      // as long as replies keep coming.
      if (::poll(&pfd, 1, 30'000) != 1) return false;
      const ssize_t got = ::recv(c.fd(), buf, sizeof buf, 0);
      // 0 means the service closed the connection and a negative value means an error; either way
      // the remaining replies are lost.
      if (got <= 0) return false;
      carry.append(buf, static_cast<std::size_t>(got));
      std::size_t at = 0;
      while ((at = carry.find(marker, at)) != std::string::npos) {
        ++seen;
        at += marker.size();
      }
      // Keep only what may be the start of a marker cut by the read.
      carry.erase(0, carry.size() > marker.size() ? carry.size() - marker.size() : 0);
    }
  }
  return true;
}

// The build-info series says what --version says, so a dashboard can tell replicas apart.
TEST(Metrics, BuildInfoSaysWhatVersionSays) {
  childProcess v(ZEDORED_BIN, {"--version"}, {});
  ASSERT_EQ(v.wait(20s), 0);
  const std::string line = v.stdoutLines().at(0);  // zedored <version> (commit <hash>)
  // "zedored " takes 8 characters, so the version starts at index 8 and ends before the next
  // space. In "zedored 1.2.3 (commit abc)" that space is at 13, which gives a length of 5.
  const std::string version = line.substr(8, line.find(' ', 8) - 8);
  // "(commit " is 8 characters long, and one more is taken off for the closing bracket. In the
  // same example it starts at 14 of 26 characters, so 26 - 14 - 9 = 3 characters are left: abc.
  const std::string commit = line.substr(line.find("(commit ") + 8, line.size() - line.find("(commit ") - 9);
  EXPECT_EQ(version, ZEDORED_PROJECT_VERSION);
  zedoredProcess svc(envVars{{"METRICS_PORT", "0"}});
  const std::string text = scrape(metricsPortOf(svc));
  EXPECT_EQ(valueOf(text, "zedored_build_info{version=\"" + version + "\",commit=\"" + commit + "\"}"),
            "1")
      << line << "\n" << text;
}

TEST(Metrics, ScrapeAfterManyRequestsIsAsSmallAsBefore) {
  zedoredProcess svc(envVars{{"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(svc);
  // This request creates the /healthz series before the first scrape; otherwise the series would
  // be new in the second one and the names would differ. It is also the 1 added to the expected
  // total below.
  ASSERT_EQ(request(svc.port, "GET", "/healthz").status, 200);
  const std::string before = scrape(metrics);
  // A million requests without sanitizers. A sanitizer build, many times slower on each, sends a
  // tenth: a hundred thousand show a series that grows per request, connection or id just as
  // well, and its counts still reach six digits.
  constexpr int clients = 4;
  // Both values are multiples of the 500 that go out per batch, so the number sent is exact:
  // 1,000,001 requests with the first one, or 100,001 in a sanitizer build.
  constexpr int each = sanitizedBuild ? 25'000 : 250'000;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      if (!pipelineHealthChecks(svc.port, each)) ++failed;
    });
  }
  // The threads use local variables by reference, and destroying a thread that was not joined ends
  // the process. So all are joined before the assertion, which may leave the function.
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed.load(), 0);
  // A request is counted once its reply is written, which its client may see first.
  const std::string served = R"(zedored_http_requests_total{route="/healthz",status="200"})";
  ASSERT_TRUE(waitSeries(metrics, served, std::to_string(1 + clients * each)));
  rawConnection c(metrics);
  c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto r = c.read(false, 10s);  // a bound on the wait, not a speed target
  ASSERT_TRUE(r);
  // The same series; only the digits of the counts have grown.
  const auto names = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    // Cuts each line at its last space, where the value starts, because label values and help
    // texts may hold spaces too. Comparing the lists also catches a series that was added, lost or
    // moved.
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, line.rfind(' ')));
    return out;
  };
  EXPECT_EQ(names(before), names(r->body));
  // A count that grows from 1 to 1000001 adds six characters, so 200 bytes leave room for a number
  // of such series but not for one line per request.
  EXPECT_LT(r->body.size(), before.size() + 200);
}

// A port free at this moment, for a tool that cannot report the one it bound.
unsigned short freePort() {
  // The address starts out zeroed, so the port is 0 and bind lets the kernel choose one, which
  // getsockname then reads back. The socket is closed again so that the tool can bind the port
  // itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string urlEncode(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and a
  // negative byte would give a negative index into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high half of the byte comes first: an opening brace is 0x7B, so its halves 7 and 11
      // give %7B.
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

TEST(Metrics, PrometheusServerScrapesTheCounters) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prometheus not installed (Debian package prometheus)";
  }
  zedoredProcess svc(envVars{{"METRICS_PORT", "0"}});
  const unsigned short metrics = metricsPortOf(svc);
  const auto dir = tempDir("zedored-prometheus");
  {
    // Scraping every second instead of at the much longer default lets the counters show up soon
    // after the requests.
    std::ofstream(dir / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n  - job_name: zedored\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << metrics << "']\n";
  }
  // The test needs the number in advance, both for the listen address and for its own queries.
  const unsigned short web = freePort();
  childProcess prom("/usr/bin/prometheus",
                    {"--config.file=" + (dir / "prometheus.yml").string(),
                     "--storage.tsdb.path=" + (dir / "data").string(),
                     "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                    {});
  ASSERT_TRUE(prom.waitStderr("Server is ready to receive web requests", 60s));

  const int healthChecks = 7;
  const int plans = 3;
  for (int i = 0; i < healthChecks; ++i) EXPECT_EQ(request(svc.port, "GET", "/healthz").status, 200);
  for (int i = 0; i < plans; ++i) {
    EXPECT_EQ(request(svc.port, "POST", "/v1/atomize", ticket).status, 200);
  }
  // Problems come back as text instead of failing at once, so the loop below can go on polling
  // through them and the last one shows in the failure message.
  const auto query = [&](const std::string& q) -> std::string {
    const auto r = request(web, "GET", "/api/v1/query?query=" + urlEncode(q));
    if (r.status != 200) return "status " + std::to_string(r.status);
    const json::value parsed = json::parse(r.body);
    const auto& result = parsed.at("data").at("result").as_array();
    // An empty result is normal until the first scrape that holds the series.
    if (result.empty()) return "<none>";
    // Prometheus gives a sample as a pair of time and value, with the value as a string, hence
    // index 1 and the comparison as text.
    return std::string(result[0].at("value").as_array()[1].as_string());
  };
  // sum() folds the matching series into one, so the first element of the result is the whole
  // answer. The service has no key here, so all three plans are fallbacks with the reason no_key.
  const struct {
    std::string query;
    std::string want;
  } rows[] = {
      {R"(sum(zedored_http_requests_total{route="/healthz"}))", std::to_string(healthChecks)},
      {R"(sum(zedored_http_requests_total{route="/v1/atomize",status="200"}))", std::to_string(plans)},
      {R"(sum(zedored_plans_total{source="fallback",reason="no_key"}))", std::to_string(plans)},
  };
  for (const auto& row : rows) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string got;
    // The query runs again in each round until the value fits. After the deadline the last answer
    // is kept and reported below.
    while (std::chrono::steady_clock::now() < deadline && (got = query(row.query)) != row.want) {
      std::this_thread::sleep_for(200ms);  // the next scrape is due within a second
    }
    EXPECT_EQ(got, row.want) << row.query;
  }
  // Prometheus keeps its data in the directory, so it is stopped and waited for before the
  // directory is removed.
  prom.signal(SIGTERM);
  prom.wait(30s);
  std::filesystem::remove_all(dir);
}

}  // namespace

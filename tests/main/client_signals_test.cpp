// What a client can act on beyond a reply's body, each through the real binary with its setting
// on and off: where the plan came from, a 503 instead of a plan made because no model call could
// be sent, and the CORS answers a browser page needs. Off, the replies are as they always were.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

const std::string extendTicket = R"({"title":"Login","extensionNote":"Also SAML"})";

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The reply's headers that vary from request to request, dropped so two replies can be compared.
std::string stable(const httpResponse& r) {
  std::string out = r.statusLine + "\n";
  for (const auto& [k, v] : r.headers) {
    if (k == "Date" || k == "X-Request-Id") continue;
    out += k + ": " + v + "\n";
  }
  return out + r.body;
}

TEST(ClientSignals, PlanSourceHeaderNamesTheSourceAndTheReason) {
  // An invalid answer is asked for again before the planner gives up, so the row scripts it twice;
  // the provider's own failures in the other rows need one reply.
  const std::string bad = textAnswer("not json");
  const struct {
    const char* name;
    std::string script;  // empty: no request to the model path
    const char* path;
    std::string body;
    int status;
    const char* header;  // "" when the reply carries none
  } rows[] = {
      {"model", "[" + textAnswer(goodSplit) + "]", "/v1/atomize", ticket, 200, "model"},
      {"provider status", R"([{"status":503,"body":"busy"}])", "/v1/atomize", ticket, 200,
       "fallback; reason=provider_status"},
      {"invalid twice", "[" + bad + "," + bad + "]", "/v1/atomize", ticket, 200,
       "fallback; reason=invalid_answer"},
      {"extension from the provider's failure", R"([{"status":500,"body":"x"}])", "/v1/extend",
       extendTicket, 200, "fallback; reason=provider_status"},
      {"no note", "", "/v1/extend", R"({"title":"Login"})", 400, ""},
      {"no ticket", "", "/v1/atomize", "{", 400, ""},
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "PLAN_SOURCE_HEADER=on" : "PLAN_SOURCE_HEADER=off");
    modelSetup s(envVars{{"PLAN_SOURCE_HEADER", on ? "on" : "off"}});
    for (const auto& row : rows) {
      // The two rows without a script are refused with 400 before any model call, so an answer
      // scripted for them would be left over.
      if (!row.script.empty()) s.mock.script(row.script);
      const auto r = s.post(row.path, row.body);
      EXPECT_EQ(r.status, row.status) << row.name;
      EXPECT_EQ(r.header("Zedored-Plan"), on ? row.header : "") << row.name;
    }
  }
  // Without a key every plan is the fallback's, and the header is all that differs.
  zedoredProcess on(envVars{{"PLAN_SOURCE_HEADER", "on"}});
  zedoredProcess off(envVars{});
  // Only the first element names std::pair: the list's element type is deduced from it, and the
  // braces after it are converted to that type.
  for (const auto& [path, body] :
       {std::pair{"/v1/atomize", ticket}, {"/v1/extend", extendTicket}}) {
    const auto a = request(on.port, "POST", path, body);
    const auto b = request(off.port, "POST", path, body);
    EXPECT_EQ(a.header("Zedored-Plan"), "fallback; reason=no_key") << path;
    EXPECT_FALSE(b.hasHeader("Zedored-Plan")) << path;
    // With the one header removed from a copy, the rest must match the other process's reply to
    // the byte, order of headers included, apart from the two headers that stable drops.
    auto without = a;
    std::erase_if(without.headers, [](const auto& h) { return h.first == "Zedored-Plan"; });
    EXPECT_EQ(stable(without), stable(b)) << path;
  }
}

// Both refusal bodies are compared byte for byte, newline included. The length of the pause is not
// in the text; a client finds it in Retry-After.
const std::string breakerBody =
    "{\"error\":{\"code\":\"overloaded\",\"message\":\"model calls are paused after repeated "
    "provider failures; try again later\"}}\n";
const std::string limitBody =
    "{\"error\":{\"code\":\"overloaded\",\"message\":\"too many model calls in flight; try again "
    "shortly\"}}\n";

// The open breaker: 503 with the time to its probe, counted as a 503 and as no plan; off, the
// deterministic plan as before. Other failures are plans either way.
TEST(ClientSignals, OverloadStatusWhenTheBreakerIsOpen) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "OVERLOAD_STATUS=503" : "OVERLOAD_STATUS empty");
    // A threshold of 1 lets a single provider failure open the breaker, and 30s keeps it open for
    // the requests that follow, so no probe call goes out in between.
    modelSetup s(envVars{{"OVERLOAD_STATUS", on ? "503" : ""},
                         {"LLM_BREAKER_FAILURES", "1"},
                         {"LLM_BREAKER_OPEN", "30s"},
                         {"PLAN_SOURCE_HEADER", "on"},
                         {"METRICS_PORT", "0"}});
    const unsigned short metrics = metricsPortOf(*s.svc);
    // One scripted reply is enough, since with the breaker open neither of the later requests
    // reaches the provider; the received count of 1 further down proves it.
    s.mock.script(R"([{"status":503,"body":"busy"}])");
    // The failure that opens the breaker is the provider's, and a plan.
    const auto first = s.post("/v1/atomize", ticket);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Zedored-Plan"), "fallback; reason=provider_status");
    ASSERT_TRUE(s.svc->proc->waitStderr("zedored: circuit breaker open for 30s"));
    for (const char* path : {"/v1/atomize", "/v1/extend"}) {
      const auto r = s.post(path, path == std::string("/v1/atomize") ? ticket : extendTicket);
      if (on) {
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << path;
        EXPECT_EQ(r.body, breakerBody) << path;
        // The value is the whole seconds left until the probe, so it shrinks as the test runs;
        // hence a range of 1 to 30 and not a fixed number. std::stoi throws if the header is
        // missing.
        const int after = std::stoi(r.header("Retry-After"));
        EXPECT_GE(after, 1) << path;
        EXPECT_LE(after, 30) << path;
        EXPECT_FALSE(r.hasHeader("Zedored-Plan")) << path;
      } else {
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_FALSE(r.hasHeader("Retry-After")) << path;
        EXPECT_TRUE(has(r.body, "circuit breaker open after 1 consecutive failures")) << r.body;
        EXPECT_EQ(r.header("Zedored-Plan"), "fallback; reason=breaker_open") << path;
      }
    }
    EXPECT_EQ(s.stat("received"), 1);
    // A request is counted once its reply is written, which the client may see first.
    const std::string last = R"(zedored_http_requests_total{route="/v1/extend",status=")" +
                             std::string(on ? "503" : "200") + "\"}";
    EXPECT_TRUE(waitSeries(metrics, last, "1"));
    const std::string text = scrape(metrics);
    // A request series appears with its first count, so with the setting off there is no 503
    // series at all. The plan series below is there without a count and reads 0.
    EXPECT_EQ(valueOf(text, R"(zedored_http_requests_total{route="/v1/atomize",status="503"})"),
              on ? "1" : "<absent>");
    EXPECT_EQ(valueOf(text, R"(zedored_http_requests_total{route="/v1/extend",status="503"})"),
              on ? "1" : "<absent>");
    // With the setting off both refused calls became plans, hence 2; with it on they count as
    // none. The very first plan is not among them, as its reason is provider_status.
    EXPECT_EQ(valueOf(text, R"(zedored_plans_total{source="fallback",reason="breaker_open"})"),
              on ? "0" : "2");
  }
}

// The in-flight limit: Retry-After 1. A request past it while a call is out is the one refused.
TEST(ClientSignals, OverloadStatusPastTheInFlightLimit) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "OVERLOAD_STATUS=503" : "OVERLOAD_STATUS empty");
    modelSetup s(envVars{
        {"OVERLOAD_STATUS", on ? "503" : ""}, {"LLM_MAX_IN_FLIGHT", "1"}, {"ACCESS_LOG", "on"}});
    // The second argument holds the answer back, so the one permitted call is still out when the
    // second request comes.
    s.mock.script("[" + textAnswer(goodSplit, 3000) + "]");
    // A raw connection sends without waiting for the reply, which leaves the test free to make a
    // second request while the first hangs.
    rawConnection busy(s.svc->port);
    ASSERT_TRUE(busy.send(atomizeRequest));
    // The mock must have received the first call before the second request is sent; otherwise the
    // second could take the only slot and the first be refused.
    ASSERT_TRUE(s.waitStat("received", 1));
    const auto r = s.post("/v1/atomize", ticket);
    if (on) {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.header("Retry-After"), "1");
      EXPECT_EQ(r.body, limitBody);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(has(r.body, "too many model calls in flight: 1")) << r.body;
    }
    // The refusal must not touch the call already out: its reply is still a 200 with the model's
    // plan.
    const auto held = busy.read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 200);
    EXPECT_TRUE(has(held->body, "\"model\":\"test-model\"")) << held->body;
    // The request line says why instead of describing a plan.
    const auto line = s.svc->proc->waitStdout("\"requestId\":\"" + r.header("X-Request-Id") + "\"");
    ASSERT_TRUE(line);
    // Comparing with the setting checks both directions: the text is there with it on and missing
    // with it off. The closing brace in the next pattern also pins "refused" as the last member of
    // the line.
    EXPECT_EQ(has(*line, "\"status\":\"503\","), on) << *line;
    EXPECT_EQ(has(*line, "\"refused\":\"in_flight_limit\"}"), on) << *line;
    EXPECT_EQ(has(*line, "\"source\":\"fallback\",\"fallbackReason\":\"in_flight_limit\""), !on)
        << *line;
  }
}

// origin is a run of complete header lines, each with its CRLF, so a caller can pass none or the
// same line twice.
std::string preflight(const std::string& path, const std::string& origin) {
  return "OPTIONS " + path + " HTTP/1.1\r\nHost: x\r\n" + origin +
         "Access-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Headers: authorization, content-type\r\n\r\n";
}

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ClientSignals, CorsPreflightAndReplyHeaders) {
  const std::string page = "Origin: https://tracker.example\r\n";
  const std::string token = "Authorization: Bearer t\r\n";
  using headers = std::map<std::string, std::string>;
  // An empty value stands for a header that must be missing. Expose-Headers belongs on real
  // replies, and a 204 has no Content-Length since it has no body.
  const headers allowedPreflight = {
      {"Access-Control-Allow-Origin", "https://tracker.example"},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers",
       "authorization, content-type, idempotency-key, traceparent, tracestate, x-request-id"},
      {"Access-Control-Max-Age", "600"},
      {"Access-Control-Expose-Headers", ""},
      {"Allow", "OPTIONS, POST"},
      {"Vary", "Origin"},
      {"Content-Length", ""}};
  const headers allowedReply = {
      {"Access-Control-Allow-Origin", "https://tracker.example"},
      {"Access-Control-Expose-Headers", "Retry-After, X-Request-Id, Zedored-Plan"},
      {"Access-Control-Allow-Methods", ""},
      {"Vary", "Origin"}};
  // Vary: Origin is sent even to an origin that is not allowed: a shared cache could otherwise
  // hand this reply, without its allow header, to a page that is listed.
  const headers notAllowed = {{"Access-Control-Allow-Origin", ""},
                              {"Access-Control-Expose-Headers", ""},
                              {"Vary", "Origin"}};
  const headers off = {{"Access-Control-Allow-Origin", ""}, {"Vary", ""}};
  // An origin matches regardless of case and is returned in the spelling the request used. The
  // port is part of it: 444 does not match an entry without a port. Two Origin lines match
  // nothing, though either one alone would.
  const struct {
    const char* name;
    std::string bytes;
    int onStatus;
    headers on;
    int offStatus;
  } rows[] = {
      {"preflight", preflight("/v1/atomize", page), 204, allowedPreflight, 405},
      {"preflight of extend", preflight("/v1/extend", page), 204, allowedPreflight, 405},
      {"origin in another case",
       preflight("/v1/atomize", "Origin: HTTPS://Other.Example:8443\r\n"),
       204,
       {{"Access-Control-Allow-Origin", "HTTPS://Other.Example:8443"}},
       405},
      {"origin not listed", preflight("/v1/atomize", "Origin: https://evil.example\r\n"), 204,
       notAllowed, 405},
      {"another port", preflight("/v1/atomize", "Origin: https://tracker.example:444\r\n"), 204,
       notAllowed, 405},
      {"two origins", preflight("/v1/atomize", page + page), 204, notAllowed, 405},
      {"no origin", preflight("/v1/atomize", ""), 204, {{"Allow", "OPTIONS, POST"}}, 405},
      // The gate guards the real request, and its 401 is readable by the page.
      {"request without token", post("/v1/atomize", page, ticket), 401, allowedReply, 401},
      {"request", post("/v1/atomize", page + token, ticket), 200, allowedReply, 200},
      {"bad request", post("/v1/extend", page + token, "{}"), 400, allowedReply, 400},
      {"request from elsewhere",
       post("/v1/atomize", "Origin: https://evil.example\r\n" + token, ticket), 200, notAllowed,
       200},
      {"another method",
       "GET /v1/atomize HTTP/1.1\r\nHost: x\r\n" + page + "\r\n",
       405,
       {{"Allow", "OPTIONS, POST"}, {"Access-Control-Allow-Origin", "https://tracker.example"}},
       405},
      {"health stays as it is",
       "OPTIONS /healthz HTTP/1.1\r\nHost: x\r\n" + page + "\r\n",
       405,
       {{"Allow", "GET, HEAD"}, {"Access-Control-Allow-Origin", ""}, {"Vary", ""}},
       405},
  };
  zedoredProcess onSvc(
      envVars{{"CORS_ALLOW_ORIGINS", "https://tracker.example, https://other.example:8443"},
              {"ZEDORED_TOKEN", "t"},
              {"PLAN_SOURCE_HEADER", "on"}});
  // Differs from the other process in CORS_ALLOW_ORIGINS alone, so a difference between the
  // replies comes from that setting.
  zedoredProcess offSvc(envVars{{"ZEDORED_TOKEN", "t"}, {"PLAN_SOURCE_HEADER", "on"}});
  // All rows on one connection each: a 204 without a body leaves the connection usable.
  rawConnection onConn(onSvc.port);
  rawConnection offConn(offSvc.port);
  for (const auto& row : rows) {
    ASSERT_TRUE(onConn.send(row.bytes)) << row.name;
    const auto on = onConn.read();
    ASSERT_TRUE(on) << row.name;
    EXPECT_EQ(on->status, row.onStatus) << row.name;
    if (row.onStatus == 204) {
      EXPECT_EQ(on->body, "") << row.name;
    }
    for (const auto& [name, want] : row.on) {
      EXPECT_EQ(on->header(name), want) << row.name << ": " << name;
    }
    ASSERT_TRUE(offConn.send(row.bytes)) << row.name;
    const auto offReply = offConn.read();
    ASSERT_TRUE(offReply) << row.name;
    EXPECT_EQ(offReply->status, row.offStatus) << row.name;
    // Without the setting no row gets an allow header or Vary, whatever origin it sends.
    for (const auto& [name, want] : off) {
      EXPECT_EQ(offReply->header(name), want) << row.name << ": " << name;
    }
    // With CORS off Allow names POST alone; with it on, the same routes list OPTIONS too. The
    // health route is not affected and says GET, HEAD both times.
    if (row.offStatus == 405) {
      EXPECT_EQ(offReply->header("Allow"),
                row.name == std::string("health stays as it is") ? "GET, HEAD" : "POST")
          << row.name;
    }
  }
  // Every origin: `*`, never the origin echoed.
  zedoredProcess any(envVars{{"CORS_ALLOW_ORIGINS", "*"}});
  rawConnection c(any.port);
  // Browsers send "null" as the origin of a page without one of its own, such as a sandboxed
  // frame; the star covers that too.
  for (const std::string origin : {"https://a.example", "null"}) {
    ASSERT_TRUE(c.send(preflight("/v1/atomize", "Origin: " + origin + "\r\n")));
    const auto r = c.read();
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 204) << origin;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*") << origin;
    ASSERT_TRUE(c.send(post("/v1/atomize", "Origin: " + origin + "\r\n", ticket)));
    const auto p = c.read();
    ASSERT_TRUE(p) << origin;
    EXPECT_EQ(p->status, 200) << origin;
    EXPECT_EQ(p->header("Access-Control-Allow-Origin"), "*") << origin;
    // Zedored-Plan is missing from the list because this process runs without PLAN_SOURCE_HEADER;
    // with it on, allowedReply above expects three names.
    EXPECT_EQ(p->header("Access-Control-Expose-Headers"), "Retry-After, X-Request-Id") << origin;
  }
}

}  // namespace

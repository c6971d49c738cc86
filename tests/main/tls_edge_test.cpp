// What only the TLS + HTTP/2 path shows: credentials across TLS origins, streams sharing a few
// connections, and which roots the service trusts.
#include "support/tls_edge.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace json = boost::json;

// GTEST_SKIP in SetUp ends the test before its body runs, so a machine without what the edge needs
// reports these tests as skipped with the reason, not as failed.
class tlsEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tlsEdge::unavailable()) GTEST_SKIP() << *why;
  }
};

// Builds one entry of the mock's script as JSON text. The location goes through quoted(), so it
// arrives as a JSON string whatever characters the URL holds, while the status stays a bare
// number.
std::string redirectAnswer(int status, const std::string& location) {
  return "{\"status\":" + std::to_string(status) +
         ",\"headers\":{\"Location\":" + quoted(location) + "},\"body\":\"\"}";
}

// The credential is decided hop by hop against the origin first called, where scheme, host and
// port all count. A call that leaves the origin loses it, and one that comes back gets it again:
// "away and back" expects true, false, true.
TEST_F(tlsEdgeTest, RedirectsCarryTheCredentialOnlyToTheOrigin) {
  const struct {
    const char* style;
    const char* suffix;
    const char* credential;
    const char* value;
  } dialects[] = {{"openai", "/chat/completions", "Authorization", "Bearer test-key"},
                  {"anthropic", "/messages", "x-api-key", "test-key"}};
  for (const auto& d : dialects) {
    SCOPED_TRACE(d.style);
    // One service serves all rows of a dialect, so its connections and state carry over from row
    // to row. Only the script is replaced, and the call count checked below has to cover just the
    // calls since that replacement.
    modelSetup s(envVars{{"LLM_API_STYLE", d.style}}, providerRoute::edge);
    const auto at = [&](const std::string& base, const std::string& path = "") {
      return base + path + d.suffix;
    };
    const std::string good = tlsEdge::baseURL(s.edge->good);
    const struct {
      const char* name;
      int status;
      std::vector<std::string> hops;   // Location of each redirect in turn
      std::vector<bool> credentialed;  // per call the mock sees, the first one included
    } rows[] = {
        {"same origin, other path", 307, {at(good, "/moved")}, {true, true}},
        {"other port", 307, {at(tlsEdge::baseURL(s.edge->other))}, {true, false}},
        {"other host, same port",
         308,
         {at(tlsEdge::baseURL(s.edge->good, "127.0.0.1"))},
         {true, false}},
        {"plain http", 307, {at(s.mock.baseURL())}, {true, false}},
        {"away and back",
         307,
         {at(tlsEdge::baseURL(s.edge->other)), at(good, "/back")},
         {true, false, true}},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // Each hop is followed by a comma and the real answer closes the array, so the JSON stays
      // valid for one hop or two. "away and back" becomes a redirect to the other port, a redirect
      // to /back on the good port, then the split.
      std::string answers = "[";
      for (const auto& hop : row.hops) answers += redirectAnswer(row.status, hop) + ",";
      answers += textAnswer(goodSplit) + "]";
      s.mock.script(answers);
      const auto r = s.post("/v1/atomize", ticket);
      ASSERT_EQ(r.status, 200);
      // Status 200 alone proves little, because a failed model call is also answered with 200 and
      // a fallback plan. The model name shows that the last hop's answer was really used.
      EXPECT_NE(r.body.find("\"model\":\"test-model\""), std::string::npos) << r.body;
      const auto calls = s.calls();
      ASSERT_EQ(calls.size(), row.credentialed.size());
      for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(header(calls[i], d.credential), row.credentialed[i] ? d.value : "<absent>");
        EXPECT_EQ(header(calls[i], "Content-Type"), "application/json");
        EXPECT_EQ(calls[i].at("method").as_string(), "POST");
        // 307 and 308 forbid turning the POST into a GET, so each hop must repeat the first call's
        // body byte for byte, even where the credential is left out.
        EXPECT_EQ(calls[i].at("body").as_string(), calls[0].at("body").as_string());
      }
    }
  }
}

// Two CPUs of this process's own set, so the service runs two event loops.
std::string twoCpus(unsigned& count) {
  // Returns a comma-separated CPU list and sets count to the number of entries. An allowed set of
  // 2, 5 and 7 gives "2,5" and 2; a single allowed CPU gives a count of 1. If the affinity can't
  // be read, the list is empty and count is 0, which callers must check before they start a
  // service with it.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  count = 0;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return list;
  for (int c = 0; c < CPU_SETSIZE && count < 2; ++c) {
    if (CPU_ISSET(c, &set)) {
      // The old value of count decides the separator, so the first CPU gets no comma.
      list += (count++ ? "," : "") + std::to_string(c);
    }
  }
  return list;
}

TEST_F(tlsEdgeTest, ConcurrentCallsShareFewHttp2Connections) {
  // 200 clients at once need many descriptors. A process may raise its soft limit up to the hard
  // one without privileges, and child processes inherit it, so this has to come before the service
  // is started.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  unsigned loops = 0;
  const std::string cpus = twoCpus(loops);
  ASSERT_GT(loops, 0u);
  modelSetup s({}, providerRoute::edge, cpus);
  // Answers slow enough that the calls overlap even where sending 200 requests takes a while (a
  // sanitizer build on two cores).
  s.mock.script("[" + textAnswer(goodSplit, 1500) + "]", false);
  constexpr int n = 200;
  EXPECT_EQ(atomizeAllAtOnce(s.svc->port, n), n);
  // At least 50 calls must overlap. Calls made one after another would also fit on few
  // connections, and the connection bound below would then prove nothing.
  EXPECT_GE(s.stat("maxInFlight"), n / 4);  // they were in flight together

  // nginx logs a request once its last byte is out, which may trail the service's reply.
  std::vector<accessLine> lines;
  // Polls every 20 ms for at most about 10 seconds. On a timeout the loop ends with the lines it
  // has, and the size check after it reports the shortfall.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    lines = s.edge->accessLog();
    if (lines.size() >= static_cast<std::size_t>(n) || std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(20ms);
  }
  // This must stop the test on failure, since the message further down reads lines[0].
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
  std::set<std::string> connections;
  std::size_t otherwise = 0;  // lines not of an answered HTTP/2 call on the good port
  for (const auto& l : lines) {
    otherwise += l.port != s.edge->good || l.protocol != "HTTP/2.0" || l.status != 200;
    connections.insert(l.connection);
  }
  EXPECT_EQ(otherwise, 0u) << "first line: " << lines[0].port << " " << lines[0].protocol << " "
                           << lines[0].status;
  // The bound grows with the event loops, not with the calls: two loops may use up to four
  // connections for the 200 calls.
  EXPECT_LE(connections.size(), 2 * loops) << "provider connections for " << loops << " loops";
}

TEST_F(tlsEdgeTest, LeavingClientResetsItsStreamWhileOthersShareTheConnection) {
  // One loop, so both calls share one HTTP/2 connection to the edge.
  unsigned loops = 0;
  const std::string cpus = twoCpus(loops);
  ASSERT_GT(loops, 0u);
  // Keeps the text before the first comma: "2,5" becomes "2". With one CPU there is no comma, find
  // returns npos and substr keeps the whole list.
  modelSetup s({}, providerRoute::edge, cpus.substr(0, cpus.find(',')));
  // The delay has to outlast all the steps below, so that neither call is answered while the test
  // looks at the counters.
  s.mock.script("[" + textAnswer(goodSplit, 30000) + "]");
  rawConnection stays(s.svc->port);
  ASSERT_TRUE(stays.send(atomizeRequest));
  // Waits until the first call has reached the provider, so its stream is already open when the
  // second client arrives and leaves.
  ASSERT_TRUE(s.waitStat("received", 1));
  {
    // The inner scope ends this client's connection while its call is unanswered. Waiting for the
    // second "received" first matters: a client that left earlier might never have caused a call
    // that could be dropped.
    rawConnection leaves(s.svc->port);
    ASSERT_TRUE(leaves.send(atomizeRequest));
    ASSERT_TRUE(s.waitStat("received", 2));
  }
  // The abandoned call ends at the provider long before the other one is answered.
  EXPECT_TRUE(s.waitStat("dropped", 1)) << s.mock.stats();
  EXPECT_EQ(s.stat("answered"), 0);
  // The staying call is still running, so only one stream was reset. Closing the shared connection
  // would have ended both calls.
  EXPECT_EQ(s.stat("inFlight"), 1);
  std::set<std::string> connections;
  // The staying call is unfinished and may have no log line yet, so the test asks for at most one
  // connection, not for exactly one.
  for (const auto& l : s.edge->accessLog()) connections.insert(l.connection);
  EXPECT_LE(connections.size(), 1u);
}

// The roots come from the process environment, so each row starts a service of its own, while one
// mock and one edge serve them all. The edge's ports differ only in the certificate they present.
TEST_F(tlsEdgeTest, TrustedRootsComeOnlyFromTheEnvironmentOrTheSystem) {
  mockProvider mock;
  tlsEdge edge(mock.port);
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  // The rows keep pointers into this string through c_str(), so it must stay alive and unchanged
  // as long as they are used.
  const std::string issuer = "unable to get local issuer certificate";
  const struct {
    const char* name;
    unsigned short port;
    envVars roots;
    const char* tlsError;  // empty: the call reaches the model
  } rows[] = {
      {"test CA as a bundle", edge.good, {{"SSL_CERT_FILE", edge.caFile}}, ""},
      {"test CA in a hashed directory", edge.good, {{"SSL_CERT_DIR", edge.caDir}}, ""},
      {"system store only", edge.good, {}, issuer.c_str()},
      {"bundle that does not exist",
       edge.good,
       {{"SSL_CERT_FILE", edge.dir + "/none.pem"}},
       "certificate"},
      {"issuer nobody trusts", edge.untrusted, {{"SSL_CERT_FILE", edge.caFile}}, issuer.c_str()},
      {"expired", edge.expired, {{"SSL_CERT_FILE", edge.caFile}}, "certificate has expired"},
      {"issued for another name",
       edge.wrongname,
       {{"SSL_CERT_FILE", edge.caFile}},
       "no alternative certificate subject name matches target host name 'localhost'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    envVars env = row.roots;
    env["ANTHROPIC_API_KEY"] = "test-key";
    env["ANTHROPIC_OPENAI_BASE_URL"] = tlsEdge::baseURL(row.port);
    env["ANTHROPIC_MODEL"] = "test-model";
    zedoredProcess svc(env);
    const auto r = request(svc.port, "POST", "/v1/atomize", ticket);
    ASSERT_EQ(r.status, 200);
    const auto reply = json::parse(r.body).as_object();
    const std::string model(reply.at("model").as_string());
    if (!*row.tlsError) {
      EXPECT_EQ(model, "test-model") << r.body;
      continue;
    }
    // A wrong model is reported and the row is left there, because without a fallback there would
    // be no warning to wait for.
    EXPECT_EQ(model, "offline-fallback") << r.body;
    if (model != "offline-fallback") continue;
    const auto warn = svc.proc->waitStdout("llm atomize failed, using fallback");
    ASSERT_TRUE(warn);
    const auto line = json::parse(*warn).as_object();
    EXPECT_EQ(line.at("level").as_string(), "WARN");
    const std::string err(line.at("err").as_string());
    const std::string prefix = "Post \"" + tlsEdge::baseURL(row.port) + "/chat/completions\": ";
    // rfind with position 0 tries only the start of the text, so this is a prefix check: the error
    // must open with the method and the full URL.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_NE(err.find(row.tlsError), std::string::npos) << err;
    // The client's notes carry the same error text as the log line, so a change to its wording
    // shows in both places.
    EXPECT_EQ(reply.at("notes").as_string(), "LLM unavailable (" + err + "); deterministic split.");
  }
}

}  // namespace

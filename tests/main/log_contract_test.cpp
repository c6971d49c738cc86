// Standard output is a contract with log shippers and alert rules: by default it carries the
// service's fixed events with exactly their attributes; LOG_DETAIL=on adds the lifecycle lines and
// the request's id and model time on the warnings.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace json = boost::json;

using keyList = std::vector<std::string>;

// These lists are compared in order, so moving a key in a log line fails the test just as adding
// or removing one does.
const keyList listening = {"time", "level", "msg", "port", "llm"};
const keyList serving = {"time",
                         "level",
                         "msg",
                         "port",
                         "dialect",
                         "model",
                         "providerOrigin",
                         "gate",
                         "bodyLimit",
                         "headerLimit",
                         "headerTimeoutMs",
                         "drainTimeoutMs",
                         "providerTimeoutMs",
                         "loops",
                         "metricsPort",
                         "accessLog"};
const keyList drainStarted = {"time", "level", "msg", "requestsInFlight", "connections"};
const keyList drainEnded = {"time", "level", "msg", "finished", "cut", "elapsedMs"};
const keyList plainWarning = {"time", "level", "msg", "err"};
// The plain warning's keys stay in front and the two extra ones follow, so turning the detail on
// does not shift what is already there.
const keyList detailedWarning = {"time", "level", "msg", "err", "requestId", "modelMs"};

// msg, then the keys of the line in the order written.
struct lineShape {
  std::string msg;
  keyList keys;
  // Compares the message first, then the keys element by element. Values are left out because
  // ports, times and durations differ between runs.
  bool operator==(const lineShape&) const = default;
};

// GoogleTest finds this function by its exact name in the type's namespace and uses it when a
// comparison fails; without it a mismatch would be printed as raw bytes.
void PrintTo(const lineShape& l, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << l.msg << " {";
  for (const auto& k : l.keys) *os << ' ' << k;
  *os << " }";
}

std::vector<lineShape> shapes(const std::vector<std::string>& lines) {
  std::vector<lineShape> out;
  for (const auto& line : lines) {
    // A line that is not a JSON object makes this throw and so fails the test, which means stray
    // text on standard output is caught too. The parsed object keeps its keys in the order they
    // were written.
    const json::object o = json::parse(line).as_object();
    lineShape s{std::string(o.at("msg").as_string()), {}};
    for (const auto& kv : o) s.keys.emplace_back(kv.key());
    out.push_back(std::move(s));
  }
  return out;
}

enum class scenario { plainStart, modelFailure, retry, drainWithCallInFlight };

struct row {
  const char* name;
  scenario what;
  std::vector<lineShape> off;
  std::vector<lineShape> on;
};

// Runs the scenario, ends the process with SIGTERM and returns every line of standard output.
std::vector<std::string> run(scenario what, bool detail) {
  envVars env{{"LOG_DETAIL", detail ? "on" : "off"}};
  // This case needs no provider, so it starts the service alone and returns before the mock is set
  // up.
  if (what == scenario::plainStart) {
    zedoredProcess svc(env);
    EXPECT_EQ(request(svc.port, "GET", "/healthz").status, 200);
    svc.proc->signal(SIGTERM);
    EXPECT_EQ(svc.proc->wait(15s), 0);
    // Read only after the exit, when no further line can be written; an earlier read could miss
    // the drain lines.
    return svc.proc->stdoutLines();
  }
  modelSetup s(env);
  const std::string bad = textAnswer("not json");
  switch (what) {
    case scenario::modelFailure:
      // A 503 leads straight to the fallback, so the run yields one warning and no retry line.
      s.mock.script(R"([{"status":503,"body":"busy"}])");
      EXPECT_EQ(s.post("/v1/atomize", ticket).status, 200);
      break;
    case scenario::retry:
      // The first answer fails to parse and the second is good, so the retry warning appears
      // without a fallback warning after it.
      s.mock.script("[" + bad + "," + textAnswer(goodSplit) + "]");
      EXPECT_EQ(s.post("/v1/atomize", ticket).status, 200);
      break;
    // Here the signal has to arrive during the call, so this case ends the process itself and
    // returns, skipping the shared shutdown below.
    default: {
      s.mock.script("[" + textAnswer(goodSplit, 1500) + "]");
      rawConnection busy(s.svc->port);
      busy.send(atomizeRequest);
      EXPECT_TRUE(s.waitStat("received", 1));
      s.svc->proc->signal(SIGTERM);
      const auto r = busy.read();
      EXPECT_TRUE(r && r->status == 200);
      EXPECT_EQ(s.svc->proc->wait(15s), 0);
      return s.svc->proc->stdoutLines();
    }
  }
  s.svc->proc->signal(SIGTERM);
  EXPECT_EQ(s.svc->proc->wait(15s), 0);
  return s.svc->proc->stdoutLines();
}

TEST(LogContract, StandardOutputLinesAndTheirKeys) {
  const lineShape listen{"zedored-mock listening", listening};
  const lineShape serve{"serving", serving};
  const lineShape started{"drain started", drainStarted};
  const lineShape ended{"drain ended", drainEnded};
  const char* fellBack = "llm atomize failed, using fallback";
  const char* retrying = "llm response failed validation, retrying once";
  // With the detail off, a drain leaves no trace: the first and last rows expect the listening
  // line alone. With it on, a warning falls between serving and drain started.
  const row rows[] = {
      {"plain start and SIGTERM", scenario::plainStart, {listen}, {listen, serve, started, ended}},
      {"model failure",
       scenario::modelFailure,
       {listen, {fellBack, plainWarning}},
       {listen, serve, {fellBack, detailedWarning}, started, ended}},
      {"retry",
       scenario::retry,
       {listen, {retrying, plainWarning}},
       {listen, serve, {retrying, detailedWarning}, started, ended}},
      {"drain with a call in flight",
       scenario::drainWithCallInFlight,
       {listen},
       {listen, serve, started, ended}},
  };
  for (const auto& r : rows) {
    // Each scenario runs twice in separate processes, once per setting, so four rows mean eight
    // starts and no line carries over.
    EXPECT_EQ(shapes(run(r.what, false)), r.off) << r.name << ", LOG_DETAIL=off";
    EXPECT_EQ(shapes(run(r.what, true)), r.on) << r.name << ", LOG_DETAIL=on";
  }
}

}  // namespace

// The service frame through the real binary: routing, replies, the gate, the HTTP behaviour
// clients rely on, start-up and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/build.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class serverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new zedoredProcess(envVars{{"ZEDORED_TOKEN", "s3cret"}}); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static zedoredProcess* svc;
};
zedoredProcess* serverTest::svc = nullptr;

TEST_F(serverTest, HealthAndRouterAnswers) {
  auto r = request(svc->port, "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("Date").empty());

  r = request(svc->port, "GET", "/healthz/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  r = request(svc->port, "POST", "/healthz", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");

  r = request(svc->port, "GET", "/v1/atomize");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "POST");

  r = request(svc->port, "GET", "//v1/../healthz?a=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/healthz?a=1");
}

TEST_F(serverTest, HeadIsGetWithoutBody) {
  rawConnection c(svc->port);
  c.send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "16");
  auto get = c.read();  // the next reply starts right after the head: no body was sent
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "{\"status\":\"ok\"}\n");
}

TEST_F(serverTest, GateCases) {
  const std::string unauthorized =
      "{\"error\":{\"code\":\"unauthorized\",\"message\":\"missing or invalid bearer token\"}}\n";
  const struct {
    const char* header;  // nullptr: none sent
    int status;
  } rows[] = {
      {nullptr, 401},           {"bearer s3cret", 401},   {"Bearer\ts3cret", 401},
      {"Bearer  s3cret", 401},  {"Bearer s3cret", 200},   {"Bearer s3cret \t", 200},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> h;
    if (row.header != nullptr) h["Authorization"] = row.header;
    const auto r = request(svc->port, "POST", "/v1/atomize", "{}", h);
    EXPECT_EQ(r.status, row.status) << (row.header ? row.header : "(none)");
    if (row.status == 401) {
      EXPECT_EQ(r.body, unauthorized);
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
    } else {
      EXPECT_FALSE(r.hasHeader("WWW-Authenticate"));
    }
  }
  // The health check is never gated.
  EXPECT_EQ(request(svc->port, "GET", "/healthz").status, 200);
}

TEST_F(serverTest, ExpectContinue) {
  const std::string body = "{\"title\":\"x\"}";
  {
    rawConnection c(svc->port);
    c.send("POST /v1/extend HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    char buf[64] = {};
    ASSERT_GT(::recv(c.fd(), buf, 25, MSG_WAITALL), 0);
    EXPECT_EQ(std::string(buf), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);  // no extension note, but the body was read
    EXPECT_NE(r->body.find("note_required"), std::string::npos);
  }
  {
    // Refused by the gate: no interim reply, and the connection is closed.
    rawConnection c(svc->port);
    c.send("POST /v1/extend HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(serverTest, PipelinedRequestsAnsweredInOrder) {
  rawConnection c(svc->port);
  std::string reqs;
  reqs += "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  reqs += "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
          "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"ti\r\n9\r\ntle\":\"P\"}\r\n0\r\n\r\n";
  reqs += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send(reqs);
  auto a = c.read();
  auto b = c.read();
  auto d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->status, 200);
  EXPECT_NE(b->body.find("P \xe2\x80\x94 part 1 of 5"), std::string::npos);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->body, "{\"status\":\"ok\"}\n");
}

TEST_F(serverTest, HttpOneZeroClosesAfterReply) {
  rawConnection c(svc->port);
  c.send("GET /healthz HTTP/1.0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(serverTest, ConnectionReuse) {
  {
    rawConnection c(svc->port);
    c.send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    c.send("GET /healthz HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.read());
  }
  {
    // A small body nobody reads, already received, does not cost the connection.
    rawConnection c(svc->port);
    c.send("POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
           "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto refused = c.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  {
    // An empty line after a body, as old clients send one, comes before the next request line
    // whether it arrives with the body, or alone and then the request.
    rawConnection c(svc->port);
    c.send(
        "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
        "Content-Length: 13\r\n\r\n{\"title\":\"P\"}\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto planned = c.read();
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->status, 200);
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    c.send("\r\n");
    c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

TEST_F(serverTest, MalformedAndOversizedHeaders) {
  {
    rawConnection c(svc->port);
    c.send("GARBAGE\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // 200 KiB of headers is fine (real clients send big cookies), 2 MiB is not.
    rawConnection c(svc->port);
    c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 << 10, 'a') + "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    rawConnection c(svc->port);
    c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  // Still serving after all of it.
  EXPECT_EQ(request(svc->port, "GET", "/healthz").status, 200);
}

// The header deadline, shortened so the tests need not sit through the default 10 s.
TEST(HeaderDeadline, IdleKeepAliveAndPartialHeadAreClosed) {
  zedoredProcess svc(envVars{{"ZEDORED_HEADER_TIMEOUT", "1s"}});
  rawConnection idle(svc.port);
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  // A head that never ends is closed too, not only a connection that sends nothing: else a
  // client could hold a connection forever by sending half a request.
  rawConnection partial(svc.port);
  partial.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(idle.closedByPeer(15s));
  EXPECT_TRUE(partial.closedByPeer(15s));
}

// Out of descriptors, the listener says so and waits; once connections end, those still waiting
// in the backlog are taken and served. One loop keeps the service's own descriptors few.
TEST(ServerLifecycle, OutOfDescriptorsWaitsThenServesTheBacklog) {
  // A sanitizer's runtime needs descriptors of its own for its checks (a pipe to probe memory),
  // so out of them it reports errors that are not the service's.
  if (sanitizedBuild) GTEST_SKIP() << "sanitizer build";
  childOptions few;
  few.openFiles = 40;
  zedoredProcess svc(envVars{{"ZEDORED_LOOPS", "1"}}, "", {}, few);
  std::vector<std::unique_ptr<rawConnection>> conns;
  for (int i = 0; i < 60; ++i) conns.push_back(std::make_unique<rawConnection>(svc.port));
  ASSERT_TRUE(svc.proc->waitStderr("zedored: accept: Too many open files"));
  conns.erase(conns.begin(), conns.begin() + 40);
  for (auto& c : conns) {
    ASSERT_TRUE(c->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto r = c->read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(ServerLifecycle, StartupLineAndSigterm) {
  zedoredProcess svc;
  const auto line = svc.proc->waitStdout("zedored-mock listening");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"level\":\"INFO\",\"msg\":\"zedored-mock listening\",\"port\":\"0\","
                       "\"llm\":\"fallback (no api key)\"}"),
            std::string::npos)
      << *line;
  EXPECT_EQ(line->rfind("{\"time\":\"", 0), 0u);
  svc.proc->signal(SIGTERM);
  EXPECT_EQ(svc.proc->wait(10s), 0);
  // The listening line is the only one: the drain writes nothing by default.
  EXPECT_EQ(svc.proc->stdoutLines().size(), 1u);
}

TEST(ServerLifecycle, KeyedStartupLine) {
  zedoredProcess svc(envVars{{"ANTHROPIC_API_KEY", "k"}});
  EXPECT_TRUE(svc.proc->waitStdout("\"llm\":\"anthropic:openai\""));
}

TEST(ServerLifecycle, PortInUseExitsOne) {
  zedoredProcess first;
  childProcess second(ZEDORED_BIN, {}, {{"PORT", std::to_string(first.port)}});
  EXPECT_EQ(second.wait(10s), 1);
  const auto lines = second.stdoutLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("zedored-mock listening"), std::string::npos);
  EXPECT_NE(lines[1].find("\"level\":\"ERROR\",\"msg\":\"serve\",\"err\":\"listen tcp :" +
                          std::to_string(first.port) + ": bind: address already in use\""),
            std::string::npos)
      << lines[1];
}

TEST(ServerLifecycle, BadPortTextExitsOne) {
  childProcess svc(ZEDORED_BIN, {}, {{"PORT", "http-ish"}});
  EXPECT_EQ(svc.wait(10s), 1);
  const auto lines = svc.stdoutLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"msg\":\"serve\""), std::string::npos);
}

// A cgroup of its own with a quota of two CPUs, made beside this process's (v1's cpu controller
// or cgroup v2 with cpu enabled), removed at the end. Empty when the machine does not let us.
class quotaCgroup {
 public:
  quotaCgroup() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point, rest;
      fields >> id >> parent >> dev >> root >> point;
      const auto dash = line.find(" - ");
      if (dash == std::string::npos) continue;
      const std::string tail = line.substr(dash + 3);
      const bool v1 = tail.rfind("cgroup ", 0) == 0 &&
                      (tail.find(",cpu,") != std::string::npos || tail.ends_with(",cpu"));
      const bool v2 = tail.rfind("cgroup2 ", 0) == 0;
      if (!v1 && !v2) continue;
      const std::string d = point + "/zedored-test-" + std::to_string(getpid());
      if (mkdir(d.c_str(), 0755) != 0) continue;
      const bool limited = v1 ? write(d + "/cpu.cfs_period_us", "100000") &&
                                    write(d + "/cpu.cfs_quota_us", "200000")
                              : write(d + "/cpu.max", "200000 100000");
      if (limited) {
        dir = d;
        return;
      }
      rmdir(d.c_str());
    }
  }
  // The services started in it have been waited for, so the group is empty again.
  ~quotaCgroup() {
    if (!dir.empty()) rmdir(dir.c_str());
  }
  quotaCgroup(const quotaCgroup&) = delete;
  quotaCgroup& operator=(const quotaCgroup&) = delete;
  std::string dir;

 private:
  static bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
};

std::string servingLoops(childProcess& proc) {
  const auto line = proc.waitStdout("\"msg\":\"serving\"");
  if (!line) return "no serving line";
  const auto at = line->find("\"loops\":\"");
  return at == std::string::npos ? *line : line->substr(at, line->find('"', at + 9) + 1 - at);
}

TEST(ServerLifecycle, LoopsFollowTheCgroupCpuQuota) {
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "fewer than three CPUs";
  quotaCgroup group;
  if (group.dir.empty()) GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
  const std::string enter = "echo $$ > \"$0/cgroup.procs\" && exec \"$1\"";
  // The quota of 2 CPUs caps the loops below the affinity mask; ZEDORED_LOOPS overrides both.
  // The serving line, written with LOG_DETAIL=on, tells the count.
  const std::pair<envVars, std::string> cases[] = {
      {{{"PORT", "0"}, {"LOG_DETAIL", "on"}}, "\"loops\":\"2\""},
      {{{"PORT", "0"}, {"LOG_DETAIL", "on"}, {"ZEDORED_LOOPS", "3"}}, "\"loops\":\"3\""},
  };
  for (const auto& [env, want] : cases) {
    childProcess svc("/bin/sh", {"-c", enter, group.dir, ZEDORED_BIN}, env);
    EXPECT_EQ(servingLoops(svc), want);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
  }
}

}  // namespace

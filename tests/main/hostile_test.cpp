// Hostile clients and shutdown under load, through the real binary: slow bodies, framing that
// could smuggle a second request, replies a small ticket could blow up, requests sent just as
// the process is told to stop, and memory given back after a burst.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

const std::string bodyTimeoutReply =
    "{\"error\":{\"code\":\"bad_request\",\"message\":\"http: request body read timeout\"}}\n";

TEST(HostileClient, SlowBodiesAreCut) {
  // A body that stalls is cut after the header timeout; one that trickles on, after the body
  // timeout. Both get the same answer and lose their connection.
  zedoredProcess svc(envVars{{"ZEDORED_HEADER_TIMEOUT", "1s"}, {"ZEDORED_BODY_TIMEOUT", "3s"}});
  const std::string head = "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  for (const bool trickle : {false, true}) {
    rawConnection c(svc.port);
    ASSERT_TRUE(c.send(head + "{\"title\":\"")) << trickle;
    std::optional<httpResponse> r;
    if (trickle) {
      // A byte every 200 ms keeps the body moving, well inside the header timeout each time.
      std::thread feeder([&c] {
        for (int i = 0; i < 100 && c.send("a"); ++i) std::this_thread::sleep_for(200ms);
      });
      r = c.read(false, 20s);
      c.shutdownWrite();
      feeder.join();
    } else {
      r = c.read(false, 20s);
    }
    ASSERT_TRUE(r) << "no reply, trickle=" << trickle;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, bodyTimeoutReply);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  // The service itself goes on.
  EXPECT_EQ(request(svc.port, "GET", "/healthz").status, 200);
}

TEST(HostileClient, FramingThatCouldSmuggleIsRefusedAndCloses) {
  zedoredProcess svc;
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /v1/atomize HTTP/1.1\r\nHost: x\r\n";
  // A chunked body whose data is a whole request: read as anything but chunked, it is one.
  const std::string chunk = "0\r\n\r\n" + smuggled;
  const std::string hidden = std::to_string(chunk.size());
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"two fields, last gzip",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + smuggled, 400},
      {"chunked, chunked with a length",
       post + "Transfer-Encoding: chunked, chunked\r\nContent-Length: " + hidden + "\r\n\r\n" +
           chunk,
       400},
      {"two chunked fields with a length",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
           hidden + "\r\n\r\n" + chunk,
       400},
      {"chunked over HTTP/1.0",
       "POST /v1/atomize HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk, 501},
      {"gzip field, chunked field",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 501},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Host lines", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, 400},
      {"Host with a space", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n" + smuggled, 400},
      {"Host with a path", "GET /healthz HTTP/1.1\r\nHost: a/b\r\n\r\n" + smuggled, 400},
      {"Host as a list", "GET /healthz HTTP/1.1\r\nHost: x, y\r\n\r\n" + smuggled, 400},
      {"two Host lines over HTTP/1.0",
       "GET /healthz HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n" + smuggled, 400},
      {"too many empty lines first", std::string(10, '\n') + smuggled, 400},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400},
      {"CONNECT", "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n" + smuggled,
       400},
  };
  for (const auto& c : cases) {
    rawConnection conn(svc.port);
    ASSERT_TRUE(conn.send(c.bytes));
    const auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    // Nothing more: the bytes after the head are never taken for a request.
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
  // HTTP/1.0 needs no Host, and one chunked coding is read as chunks.
  rawConnection old(svc.port);
  ASSERT_TRUE(old.send("GET /healthz HTTP/1.0\r\n\r\n"));
  const auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  rawConnection chunked(svc.port);
  const std::string body = R"({"title":"T"})";
  ASSERT_TRUE(chunked.send(post + "Transfer-Encoding: Chunked\r\n\r\nd\r\n" + body + "\r\n" +
                           chunk));
  const auto planned = chunked.read();
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->status, 200);
  const auto next = chunked.read();  // the request after the last chunk is a request of its own
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n");
}

TEST(HostileClient, RedirectsStayOnThisOrigin) {
  zedoredProcess svc;
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/./\\evil.example", "/%5Cevil.example"},
      {"/.//\\evil.example/", "/%5Cevil.example/"},
      {"//\\/evil.example", "/%5C/evil.example"},
      {"/x/../\\\\evil.example", "/%5C%5Cevil.example"},
      {"/./caf\xc3\xa9", "/caf%C3%A9"},
      {"/./a?next=\xff\\x", "/a?next=%FF%5Cx"},
      {"http://h//evil.example/.", "/evil.example"},
      {"//a\"<b>/", "/a%22%3Cb%3E/"},
      {"/./{`|^}?q=\"<>\"", "/%7B%60%7C%5E%7D?q=%22%3C%3E%22"},
  };
  for (const auto& c : cases) {
    rawConnection conn(svc.port);
    ASSERT_TRUE(conn.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto r = conn.read();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
  }
}

bool sanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

TEST(HostileClient, AnnouncedBodiesReserveNothing) {
  // A sanitizer's shadow memory does not fit any address-space limit.
  if (sanitizerBuild()) GTEST_SKIP() << "sanitizer build";
  // One loop keeps the process's own address space small; the bodies announced add up to far
  // more than the limit, the bytes sent to far less.
  constexpr unsigned long long limit = 512ull << 20;
  constexpr int conns = 200;
  zedoredProcess svc(envVars{}, "0", {}, childOptions{{}, limit});
  const std::string head =
      "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n";
  std::vector<std::unique_ptr<rawConnection>> open;
  for (int i = 0; i < conns; ++i) {
    open.push_back(std::make_unique<rawConnection>(svc.port));
    ASSERT_TRUE(open.back()->send(head + "{\"title\":\"" + std::string(1000, 'a'))) << i;
  }
  // Each body's first value ends now: that is all the service reads of it.
  int answered = 0;
  for (auto& c : open) {
    if (!c->send("\"}")) continue;
    const auto r = c->read();
    if (r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, conns);
  EXPECT_EQ(request(svc.port, "GET", "/healthz").status, 200);
}

// Where one of a process's descriptors leads, from /proc.
std::string descriptorTarget(pid_t pid, int fd) {
  char buf[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST(Start, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  // Readiness comes from whichever of standard output and error stays open.
  const std::vector<int> cases[] = {{1}, {0, 1}, {2}, {0, 2}};
  for (const auto& closed : cases) {
    zedoredProcess svc(envVars{{"ACCESS_LOG", "on"}, {"LOG_DETAIL", "on"}}, "", {}, childOptions{closed, 0});
    for (const int fd : closed) {
      EXPECT_EQ(descriptorTarget(svc.proc->pid(), fd), "/dev/null") << "fd " << fd;
    }
    EXPECT_EQ(request(svc.port, "GET", "/healthz").status, 200);
    svc.proc->signal(SIGTERM);
    EXPECT_EQ(svc.proc->wait(20s), 0);
  }
}

TEST(Start, SettingsThatWrapOrSpinStopTheStart) {
  // Each of these once started: spinning every loop, wrapping to 32 bits, overflowing, or
  // failing every model call at once.
  const std::pair<const char*, const char*> cases[] = {
      {"ZEDORED_HEADER_TIMEOUT", "0s"},       {"ZEDORED_BODY_TIMEOUT", "0ms"},
      {"ZEDORED_HEADER_LIMIT", "4294967296"}, {"ZEDORED_BODY_LIMIT", "18446744073709551615"},
      {"ZEDORED_PROVIDER_TIMEOUT", "0s"},     {"ZEDORED_DRAIN_TIMEOUT", "0ms"},
  };
  for (const auto& [name, value] : cases) {
    childProcess p(ZEDORED_BIN, {}, {{"PORT", "0"}, {name, value}});
    EXPECT_EQ(p.wait(20s), 1) << name;
    EXPECT_TRUE(p.waitStderr(std::string("zedored: ") + name + ": \"" + value +
                                 "\" is out of range (",
                             1s))
        << name;
    EXPECT_TRUE(p.stdoutLines().empty()) << name;
  }
}

TEST(Start, CredentialsThatCanNeverMatchAreWarnedAbout) {
  // What echo leaves in a secret file. Matching stays exact: the warning is all that changes.
  zedoredProcess svc(envVars{{"ZEDORED_TOKEN", "s3cret\n"}, {"ANTHROPIC_API_KEY", "k\n"}});
  EXPECT_TRUE(svc.proc->waitStderr("zedored: ZEDORED_TOKEN will not work as written: holds a "
                                   "control character",
                                   5s));
  EXPECT_TRUE(svc.proc->waitStderr("zedored: ANTHROPIC_API_KEY will not work as written: ", 5s));
  EXPECT_EQ(request(svc.port, "POST", "/v1/atomize", "{}", {{"Authorization", "Bearer s3cret"}})
                .status,
            401);
  // A key behind an open gate: anyone reaching the port spends it.
  zedoredProcess open(envVars{{"ANTHROPIC_API_KEY", "k"}});
  EXPECT_TRUE(open.proc->waitStderr("zedored: ZEDORED_TOKEN will not work as written: empty while "
                                    "ANTHROPIC_API_KEY is set",
                                    5s));
}

// Standard output a pipe that nobody reads, as behind a stuck log shipper; each request's log
// line carries its 100 KB path, far more in all than the pipe and the logger's buffer hold.
struct stalledLog {
  explicit stalledLog(envVars env) {
    childOptions unread;
    unread.stdoutUnread = true;
    env.emplace("ACCESS_LOG", "on");
    env.emplace("METRICS_PORT", "0");
    svc = std::make_unique<zedoredProcess>(env, "", std::vector<std::string>{}, unread);
    const auto line = svc->proc->waitStderr("zedored: metrics on port ");
    if (!line) throw std::runtime_error("no metrics port");
    metrics = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(' ') + 1)));
  }
  // How many of n requests were answered.
  int send(int n) const {
    const std::string head =
        "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    rawConnection c(svc->port);
    int answered = 0;
    for (int i = 0; i < n; ++i) {
      if (!c.send(head)) break;
      const auto r = c.read(false, 20s);
      if (!r) break;
      answered += r->status == 404 ? 1 : 0;
    }
    return answered;
  }
  std::string dropped() const {
    const std::string text = request(metrics, "GET", "/metrics").body;
    const std::string series = "\nzedored_log_lines_dropped_total ";
    const auto at = text.find(series);
    return at == std::string::npos ? "<absent>"
                                   : text.substr(at + series.size(),
                                                 text.find('\n', at + 1) - at - series.size());
  }
  std::unique_ptr<zedoredProcess> svc;
  unsigned short metrics = 0;
};

TEST(HostileClient, AStalledLogReaderBlocksNothing) {
  stalledLog s(envVars{});
  EXPECT_EQ(s.send(200), 200);
  EXPECT_EQ(request(s.svc->port, "GET", "/healthz").status, 200);
  EXPECT_TRUE(s.svc->proc->waitStderr(
      "zedored: standard output is not keeping up: dropping log lines", 10s));
  EXPECT_NE(s.dropped(), "0");
  EXPECT_NE(s.dropped(), "<absent>");
  // Once the reader moves again, lines flow and the dropping ends, with its count.
  s.svc->proc->startReadingStdout();
  EXPECT_TRUE(s.svc->proc->waitStderr("zedored: standard output caught up: ", 20s));
  EXPECT_EQ(s.send(5), 5);
  s.svc->proc->signal(SIGTERM);
  EXPECT_EQ(s.svc->proc->wait(20s), 0);
  // What reached standard output are whole lines: dropping never cuts one.
  std::size_t requestLines = 0;
  for (const auto& line : s.svc->proc->stdoutLines()) {
    EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line.substr(0, 80);
    EXPECT_EQ(line.back(), '}') << line.substr(0, 80);
    if (line.find("\"msg\":\"request\"") != std::string::npos) ++requestLines;
  }
  EXPECT_GT(requestLines, 0u);
  EXPECT_LT(requestLines, 205u);
}

TEST(Drain, EndsWithinItsBoundWhileTheLogReaderIsStalled) {
  stalledLog s(envVars{{"ZEDORED_DRAIN_TIMEOUT", "1s"}, {"LOG_DETAIL", "on"}});
  EXPECT_EQ(s.send(150), 150);
  ASSERT_TRUE(s.svc->proc->waitStderr("dropping log lines", 10s));
  s.svc->proc->signal(SIGTERM);
  // The bound is 1 s; the wait is only generous.
  EXPECT_EQ(s.svc->proc->wait(20s), 0);
}

TEST(HostileClient, WhiteSpaceBeyondTheBodyLimitIsTooLarge) {
  zedoredProcess svc;
  const auto r = request(svc.port, "POST", "/v1/atomize", std::string(4 << 20, ' ') + "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"http: request body too large\"}}\n");
}

TEST(HostileClient, EmptyCriteriaCannotBlowUpTheReply) {
  // A 40 KB ticket asking for 10,000 tasks that each repeat 10,000 empty criteria.
  zedoredProcess svc;
  std::string body = R"({"title":"T","constraints":{"minTasks":10000,"maxTasks":10000},)"
                     R"("acceptanceCriteria":[)";
  for (int i = 0; i < 10'000; ++i) body += i == 0 ? "\"\"" : ",\"\"";
  body += "]}";
  const auto r = request(svc.port, "POST", "/v1/atomize", body);
  ASSERT_EQ(r.status, 200);
  EXPECT_LE(r.body.size(), std::size_t{32} << 20);
  EXPECT_NE(r.body.find("to bound the reply size.\""), std::string::npos);
}

// Nanoseconds the process has run on a CPU, all threads together.
long long cpuNanos(pid_t pid) {
  long long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (int tid = pid; tid < pid + 64; ++tid) {  // the service's threads have nearby ids
    std::ifstream f(dir + "/" + std::to_string(tid) + "/schedstat");
    long long ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

TEST(Drain, RequestsAlreadySentOnIdleConnectionsAreServed) {
  // One event loop. While it is busy with a large plan, a request arrives on each idle
  // keep-alive connection and the process is told to stop: the drain starts before the loop
  // has read those requests, so it sees the connections as idle.
  // A long drain deadline: sanitizer builds make the large plan slow.
  zedoredProcess svc(envVars{{"ZEDORED_DRAIN_TIMEOUT", "120s"}}, "0");
  constexpr int idle = 20;
  std::vector<std::unique_ptr<rawConnection>> conns;
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < idle; ++i) {
    conns.push_back(std::make_unique<rawConnection>(svc.port));
    ASSERT_TRUE(conns.back()->send(health));
    ASSERT_TRUE(conns.back()->read());
  }
  std::string heavy = R"({"title":"T","constraints":{"minTasks":10000,"maxTasks":10000},)"
                      R"("description":")" + std::string(3000, '<') + "\"}";
  rawConnection busy(svc.port);
  const pid_t pid = svc.proc->pid();
  const long long before = cpuNanos(pid);
  ASSERT_TRUE(busy.send("POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(heavy.size()) + "\r\n\r\n" + heavy));
  const auto waitUntil = std::chrono::steady_clock::now() + 10s;
  while (cpuNanos(pid) - before < 2'000'000 && std::chrono::steady_clock::now() < waitUntil) {
  }
  for (auto& c : conns) ASSERT_TRUE(c->send(health));
  svc.proc->signal(SIGTERM);
  int served = 0;
  for (auto& c : conns) {
    const auto r = c->read(false, 120s);
    if (r && r->status == 200 && r->header("Connection") == "close") ++served;
  }
  EXPECT_EQ(served, idle);
  const auto big = busy.read(false, 120s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->header("Connection"), "close");
  EXPECT_EQ(svc.proc->wait(120s), 0);
}

// Empty lines are no request: a connection that has sent only those after its last request is
// idle, and the drain closes it as such instead of waiting for a request line. Both deadlines are
// far beyond the wait below.
TEST(Drain, AConnectionWithOnlyEmptyLinesIsIdle) {
  zedoredProcess svc(envVars{{"ZEDORED_DRAIN_TIMEOUT", "300s"}, {"ZEDORED_HEADER_TIMEOUT", "300s"}});
  rawConnection c(svc.port);
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n\r\n"));
  ASSERT_TRUE(c.read());
  ASSERT_TRUE(c.send("\n\r"));
  svc.proc->signal(SIGTERM);
  EXPECT_TRUE(c.closedByPeer(30s));
  EXPECT_EQ(svc.proc->wait(30s), 0);
}

TEST(Drain, ModelCallsGiveWayToDeterministicPlansBeforeTheDeadline) {
  // The model would answer long after the drain runs out.
  modelSetup s(envVars{{"ZEDORED_DRAIN_TIMEOUT", "3s"}, {"ACCESS_LOG", "on"}, {"LOG_DETAIL", "on"}});
  s.mock.script("[" + textAnswer(goodSplit, 60000) + "]");
  const std::string extendBody = R"({"title":"Login","extensionNote":"Also SAML"})";
  rawConnection atomize(s.svc->port);
  rawConnection extend(s.svc->port);
  ASSERT_TRUE(atomize.send(atomizeRequest));
  ASSERT_TRUE(extend.send("POST /v1/extend HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(extendBody.size()) + "\r\n\r\n" + extendBody));
  ASSERT_TRUE(s.waitStat("received", 2));
  s.svc->proc->signal(SIGTERM);
  const std::string why =
      "LLM unavailable (model call cancelled: the service is shutting down and its drain "
      "deadline is near); deterministic ";
  for (auto* c : {&atomize, &extend}) {
    const auto r = c->read(false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_NE(r->body.find("\"model\":\"offline-fallback\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"notes\":\"" + why), std::string::npos) << r->body;
  }
  EXPECT_EQ(s.svc->proc->wait(20s), 0);
  int drained = 0;
  for (const auto& line : s.svc->proc->stdoutLines()) {
    if (line.find("\"msg\":\"request\"") != std::string::npos &&
        line.find("\"fallbackReason\":\"draining\"") != std::string::npos) {
      ++drained;
    }
    if (line.find("\"msg\":\"drain ended\"") != std::string::npos) {
      EXPECT_NE(line.find("\"finished\":\"2\",\"cut\":\"0\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(drained, 2);
}

// Resident set of a process in KiB, from /proc.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Memory, GivenBackAfterABurst) {
  zedoredProcess svc(envVars{}, "0-1");
  const pid_t pid = svc.proc->pid();
  ASSERT_EQ(request(svc.port, "GET", "/healthz").status, 200);
  {
    // A sanitizer's allocator keeps freed blocks in its own quarantine: nothing to measure.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream all;
    all << maps.rdbuf();
    if (all.str().find("libasan") != std::string::npos || all.str().find("libtsan") != std::string::npos) {
      GTEST_SKIP() << "sanitizer build";
    }
  }
  const long idle = rssKiB(pid);
  // On several connections at once, a few rounds each: large plans, then large tickets (whose
  // bodies and replies sit at the top of each loop thread's heap).
  const std::string tickets[] = {
      R"({"title":"T","constraints":{"minTasks":10000,"maxTasks":10000},"description":")" +
          std::string(3000, 'd') + "\"}",
      R"({"title":"T","description":")" + std::string(1 << 20, 'd') + "\"}",
  };
  long peak = 0;
  for (const auto& ticket : tickets) {
    // Keep-alive connections, each sending its requests one after another.
    const std::string post = "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(ticket.size()) + "\r\n\r\n" + ticket;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        rawConnection c(svc.port);
        for (int round = 0; round < 4; ++round) {
          ASSERT_TRUE(c.send(post));
          const auto r = c.read();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->status, 200);
        }
      });
    }
    for (auto& t : clients) t.join();
    peak = std::max(peak, rssKiB(pid));
  }
  const auto lastRequest = std::chrono::steady_clock::now();
  ASSERT_GT(peak, idle + 32 * 1024) << "the burst did not raise memory enough to tell";
  long now = rssKiB(pid);
  while (now > idle + 32 * 1024 && std::chrono::steady_clock::now() - lastRequest < 15s) {
    std::this_thread::sleep_for(200ms);  // polling /proc: nothing to wait on
    now = rssKiB(pid);
  }
  EXPECT_LE(now, idle + 32 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

}  // namespace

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
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"xchunked", "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"gzip", "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked, identity",
       "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled},
      {"two fields, last gzip",
       "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n" + smuggled},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    rawConnection conn(svc.port);
    ASSERT_TRUE(conn.send(c.bytes));
    const auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    // Nothing more: the bytes after the head are never taken for a request.
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
  // HTTP/1.0 needs no Host.
  rawConnection old(svc.port);
  ASSERT_TRUE(old.send("GET /healthz HTTP/1.0\r\n\r\n"));
  const auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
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

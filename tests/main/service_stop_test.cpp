// The whole service started and stopped inside the test process: what its loops still hold when
// they end (an idle connection, a model call's client, the shared store's connections, the
// metrics port) is destroyed with no
// thread left running and nothing left over, which the leak checker of sanitizer builds sees at
// the test's exit.
#include "main/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "support/raw_http.hpp"
#include "support/redis_server.hpp"

namespace zedored {
namespace {

using testsupport::rawConnection;

const std::string ticket =
    R"({"taskId":"PAY-1","title":"Idempotency keys","description":"Accept an Idempotency-Key header.",)"
    R"("acceptanceCriteria":["Retries replay the first response"]})";

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct stopCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  // Drained first, as the process does before it exits; otherwise stopped with the connection
  // still open.
  bool drained;
  bool stored = false;
};

TEST(ServiceStop, StartServeAndStopInProcess) {
  // A provider that refuses connections: the plan falls back after a real call on the loop.
  const std::vector<std::pair<std::string, std::string>> model = {
      {"ANTHROPIC_API_KEY", "k"},
      {"ANTHROPIC_OPENAI_BASE_URL",
       "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/v1"}};
  std::vector<std::pair<std::string, std::string>> modelAndMetrics = model;
  modelAndMetrics.emplace_back("METRICS_PORT", "0");
  const testsupport::redisServer redis;
  std::vector<std::pair<std::string, std::string>> modelAndStore = model;
  modelAndStore.emplace_back("ZEDORED_CACHE_URL", redis.url());
  const stopCase cases[] = {
      {"deterministic only", {}, false},
      {"metrics port", {{"METRICS_PORT", "0"}}, false},
      {"model call", model, false},
      {"model call and shared store", modelAndStore, false, true},
      {"model call, drained", modelAndMetrics, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> vars = {
        {"PORT", "0"}, {"ZEDORED_LOOPS", "2"}, {"ZEDORED_DRAIN_TIMEOUT", "2s"}};
    vars.insert(vars.end(), c.settings.begin(), c.settings.end());
    const result<config> cfg = loadConfig(variables(vars));
    ASSERT_TRUE(cfg.ok()) << cfg.err().text();
    logger log(-1);
    service svc(cfg.value(), log);
    ASSERT_TRUE(svc.start().ok());

    rawConnection conn(svc.boundPort());
    ASSERT_TRUE(conn.send(post("/v1/atomize", ticket)));
    const auto planned = conn.read();
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->status, 200) << planned->body;
    ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto healthy = conn.read();
    ASSERT_TRUE(healthy.has_value());
    EXPECT_EQ(healthy->status, 200);
    if (c.stored) {
      // The service's connection to the store is open when it stops: Redis lists it beside the
      // test's own. It is made apart from any request, so it is waited for, within a bound.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::string clients = redis.command({"CLIENT", "LIST"}).text;
      while (clients.find("id=") == clients.rfind("id=") &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clients = redis.command({"CLIENT", "LIST"}).text;
      }
      EXPECT_NE(clients.find("id="), clients.rfind("id=")) << clients;
    }

    if (c.drained) {
      svc.drain();
      EXPECT_TRUE(conn.closedByPeer());
    }
    svc.stop();
    svc.stop();  // a second stop does nothing
  }
}

}  // namespace
}  // namespace zedored

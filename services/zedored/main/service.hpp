#pragma once
// The composition root: every long-lived object of the service, built in the order each needs
// the ones before it. The loops; the provider client on them (only with an API key: without one
// no TLS library is initialised, which keeps an idle fallback-only replica small); the planner,
// its handlers and routes; the listener of the service port; and, with METRICS_PORT, the metrics
// port's own loop, which never drains, so readiness answers 503 all through a drain and scrapes
// are not counted as requests.
//
// The process does not tear the service down. drain() bounds the time requests get; those still
// running after it are cut off by the process's exit, since a loop busy with a long plan cannot be
// interrupted and the drain's bound is what the orchestrator was promised, so the process ends
// with _Exit and the service is never destroyed. stop() is the teardown for tests that start the
// service in-process: it waits for each loop's work in hand to return, which the exit does not.
// A test that builds one without it (the request path fuzz target) keeps it for the life of the
// process.
#include <memory>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "base/result.hpp"
#include "http/listener.hpp"
#include "llm/llm_client.hpp"
#include "main/handlers.hpp"
#include "main/ops.hpp"
#include "main/shared_plans.hpp"
#include "plan/planner.hpp"

namespace zedored {

class service {
 public:
  // Builds the objects; no thread runs and no port is open yet. Precondition: cfg and log
  // outlive the service.
  service(const config& cfg, logger& log);
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Logs the start-up event, opens the ports, says so on standard error and starts the loops.
  // When a port cannot be opened, the "serve" event tells why and the error is returned.
  result<void> start();
  // Readiness turns 503, idle connections close, and requests get until the drain timeout to
  // finish; then what is left of the log is written out. Returns when the process may end.
  void drain();
  // Ends the loops and joins their threads, destroying the connections and calls they still
  // held; then the service may be destroyed. Waits for the plans being made to finish.
  void stop();

  // The service port as opened (PORT may be 0); after start().
  unsigned short boundPort() const { return http_.boundPort(); }

  loopPool& loops() { return pool_; }
  const routeTable& routes() const { return routes_; }
  const sessionSettings& settings() const { return settings_; }

 private:
  const config& cfg_;
  logger& log_;
  loopPool pool_;
  std::unique_ptr<llmClient> llm_;
  languageModel model_;
  // LLM_FALLBACK_MODEL's client, with its own breaker, cap and series; none without one.
  std::unique_ptr<llmClient> secondLLM_;
  languageModel secondModel_;
  planner plans_;
  std::unique_ptr<sharedPlans> shared_;  // with ZEDORED_CACHE_URL only
  server srv_;
  routeTable routes_;
  sessionSettings settings_;
  listener http_;
  std::unique_ptr<loopPool> opsPool_;
  std::unique_ptr<opsView> ops_;
  std::unique_ptr<routeTable> opsRoutes_;
  std::unique_ptr<listener> opsHTTP_;
};

}  // namespace zedored

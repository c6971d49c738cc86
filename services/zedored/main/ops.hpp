#pragma once
// The routes of the metrics port: GET /metrics (Prometheus text) and GET /readyz (200 while
// serving, 503 from the start of a drain). They run on a loop of their own, so a scrape never
// waits behind the service's requests and is never counted among them.
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "http/listener.hpp"
#include "http/route.hpp"
#include "llm/llm_client.hpp"
#include "main/shared_plans.hpp"
#include "plan/planner.hpp"

namespace zedored {

// What a scrape reads. Precondition: pool, routes, plans, log and model outlive the ops routes.
struct opsView {
  // model: nullptr without an API key; second: LLM_FALLBACK_MODEL's, nullptr without one;
  // shared: nullptr without the shared store.
  opsView(loopPool& pool, const routeTable& routes, const planner& plans, const logger& log,
          const llmClient* model = nullptr, const llmClient* second = nullptr,
          const sharedPlans* shared = nullptr);
  std::string scrape() const;

  loopPool& pool;
  const planner& plans;
  const logger& log;
  const llmClient* model;
  const llmClient* second;
  const sharedPlans* shared;
  std::vector<std::string_view> routeNames;
  std::vector<char> latencyRoutes;  // bool by row; char, so that it makes a span
};

routeTable buildOpsRoutes(const opsView& view);

}  // namespace zedored

#pragma once
// The service's own series, as GET /metrics shows them: the requests each loop answered
// (http/request_series.hpp), the plans it made (plan/trace.hpp) and its provider calls
// (llm/provider_series.hpp), summed over the loops, with the process_* metrics.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/request_series.hpp"
#include "llm/provider_series.hpp"
#include "main/shared_plans.hpp"
#include "plan/trace.hpp"

namespace zedored {

// What a scrape shows.
struct scrapeInput {
  std::span<const requestSeries* const> requests;  // one per loop
  std::span<const planSeries* const> plans;        // one per loop
  std::span<const providerSeries* const> calls;    // one per loop; none without a model
  // LLM_FALLBACK_MODEL's calls, one per loop, and its guards; none without a second model.
  std::span<const providerSeries* const> secondCalls;
  const modelGuardStats* secondGuards = nullptr;
  // The models' names. With a second model every series of the model path carries a model
  // label, the plans too; without one (secondModel empty) none does.
  std::string_view model;
  std::string_view secondModel;
  std::span<const std::string_view> routeNames;    // by row; at most maxRoutes
  std::span<const bool> latencyRoutes;             // by row: has a latency histogram
  std::int64_t openConnections = 0;
  const modelGuardStats* guards = nullptr;  // nullptr without a model (no API key)
  std::uint64_t logLinesDropped = 0;
  std::span<const storeSeries* const> store;  // one per loop; none without the shared store
  bool storeConfigured = false;
  bool storeUp = false;
  // zedored_build_info's labels.
  std::string_view version;
  std::string_view commit;
};

// The Prometheus text exposition. Its size depends on the routes and the statuses seen, never on
// the number of requests.
std::string renderMetrics(const scrapeInput& in);

}  // namespace zedored

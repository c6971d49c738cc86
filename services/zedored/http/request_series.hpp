#pragma once
// What one event loop counts of the requests it answers, by route and status. Written by the
// loop's own thread only (base/metrics.hpp); main/ shows them.
#include <array>
#include <cstddef>

#include "base/metrics.hpp"

namespace zedored {

// Routes are counted by their row in the route table; the last slot holds requests that matched
// none (404, redirects, heads that could not be read).
inline constexpr std::size_t maxRoutes = 7;
inline constexpr std::size_t routeSlots = maxRoutes + 1;
inline constexpr std::size_t unmatchedRoute = maxRoutes;
// The statuses the service writes, each counted on its own; "other" collects the rest. 499 is
// a request whose client left before its reply (nothing was written).
inline constexpr unsigned clientLeftStatus = 499;
inline constexpr std::array<unsigned, 14> countedStatuses = {200, 204, 301, 400, 401, 404, 405,
                                                             409, 413, 422, 431, 499, 500, 503};
inline constexpr std::size_t statusSlots = countedStatuses.size() + 1;
constexpr std::size_t statusSlot(unsigned status) {
  for (std::size_t i = 0; i < countedStatuses.size(); ++i) {
    if (countedStatuses[i] == status) return i;
  }
  return countedStatuses.size();
}

struct requestSeries {
  std::array<std::array<counter, statusSlots>, routeSlots> requests;
  std::array<histogram, routeSlots> latency;  // timed routes only
  gauge requestsInFlight;
  counter requestsDone;
};

}  // namespace zedored

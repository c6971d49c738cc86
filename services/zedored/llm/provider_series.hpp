#pragma once
// What one event loop counts of its provider calls, and the model path's guards as a scrape sees
// them. Written by the loop's own thread only (base/metrics.hpp); main/ shows them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/metrics.hpp"

namespace zedored {

// Provider statuses are kept per code below this; others go to one slot.
inline constexpr std::size_t providerStatusSlots = 600;

// One per loop, in an array: each on cache lines of its own, so that loops counting their calls
// never write a line another loop writes.
struct alignas(64) providerSeries {
  gauge modelCallsInFlight;
  histogram providerLatency;
  std::array<counter, providerStatusSlots> providerStatuses;  // 0: no reply (transport)
  counter cancelledModelCalls;
  std::array<counter, 2> providerTokens;  // input, output
  counter repliesOverBudget;  // calls failed because their reply would pass LLM_REPLY_BUDGET
};

// The model path's guards, process-wide: the cap on calls in flight and the circuit breaker.
struct modelGuardStats {
  std::int64_t callLimit = 0;  // LLM_MAX_IN_FLIGHT in effect
  std::uint64_t replyBudget = 0;  // LLM_REPLY_BUDGET in effect, in bytes
  bool breakerOn = false;
  std::uint8_t breakerPhase = 0;                       // closed, open, half-open
  std::array<std::uint64_t, 3> breakerTransitions{};  // into each phase
};

}  // namespace zedored

#pragma once
// What one request's plan took, for its request line, and what one event loop counts of the
// plans it made.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/logger.hpp"
#include "base/metrics.hpp"

namespace zedored {

// Why a plan came from the fallback. none: the model made it.
enum class fallbackReason : std::uint8_t {
  none,
  noKey,
  providerStatus,
  transport,
  invalidAnswer,
  cancelled,
  inFlightLimit,
  breakerOpen,
  draining,  // the drain was about to run out while the model worked
};
inline constexpr std::size_t fallbackReasonCount = 9;
std::string_view reasonName(fallbackReason r);  // "no_key", "provider_status", …; "" for none

enum class planSource : std::uint8_t { none, model, fallback };
inline constexpr std::size_t planSourceCount = 3;
std::string_view sourceName(planSource s);  // "model", "fallback"; "" for none

// Filled by the planner and the provider client.
struct planTrace {
  planSource source = planSource::none;
  fallbackReason reason = fallbackReason::none;
  std::chrono::microseconds modelTime{0};  // all model calls of the request together
  int providerStatus = 0;                  // of the last provider reply; 0: none
  bool retried = false;
  std::uint64_t inputTokens = 0;  // billed for all of the request's model calls
  std::uint64_t outputTokens = 0;
};

// The trace's attributes of the request line, once a plan was made; none before.
void addLogNotes(const planTrace& t, logNotes& notes);

// One loop's plans, by source and reason, and its corrective retries; written by its thread only.
struct planSeries {
  std::array<std::array<counter, fallbackReasonCount>, planSourceCount> plans;
  counter retries;

  void count(const planTrace& t) {
    plans[static_cast<std::size_t>(t.source)][static_cast<std::size_t>(t.reason)].add();
  }
};

}  // namespace zedored

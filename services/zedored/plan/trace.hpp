#pragma once
// What one request's plan took, for its request line, and what one event loop counts of the
// plans it made.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "base/metrics.hpp"
#include "base/result.hpp"

namespace zedored {

// Why a plan came from the fallback: no key, the drain, or the kind of the error its model call
// ended with, named as the kind is. none: the model made it.
class fallbackReason {
 public:
  static constexpr fallbackReason none() { return fallbackReason(0); }
  static constexpr fallbackReason noKey() { return fallbackReason(1); }
  // The drain was about to run out while the model worked.
  static constexpr fallbackReason draining() { return fallbackReason(2); }
  static constexpr fallbackReason of(errorKind k) {
    return fallbackReason(static_cast<std::uint8_t>(3 + static_cast<std::uint8_t>(k)));
  }

  constexpr fallbackReason() = default;
  // Where the reason is counted: 0 to fallbackReasonSlots - 1.
  constexpr std::size_t slot() const { return slot_; }
  // "" for none; "no_key", "draining", or the kind's name ("transport", "in_flight_limit", …).
  std::string_view name() const;
  constexpr bool operator==(const fallbackReason&) const = default;

 private:
  explicit constexpr fallbackReason(std::uint8_t slot) : slot_(slot) {}
  std::uint8_t slot_ = 0;
};
inline constexpr std::size_t fallbackReasonSlots = 3 + errorKindCount;
// The reasons a plan can have, in the order the metrics list them. A model call's error of kind
// badRequest never makes a plan.
inline constexpr std::array<fallbackReason, 9> plannedReasons = {
    fallbackReason::none(),
    fallbackReason::noKey(),
    fallbackReason::of(errorKind::providerStatus),
    fallbackReason::of(errorKind::transport),
    fallbackReason::of(errorKind::invalidAnswer),
    fallbackReason::of(errorKind::cancelled),
    fallbackReason::of(errorKind::inFlightLimit),
    fallbackReason::of(errorKind::breakerOpen),
    fallbackReason::draining(),
};

enum class planSource : std::uint8_t { none, model, fallback };
inline constexpr std::size_t planSourceCount = 3;
std::string_view sourceName(planSource s);  // "model", "fallback"; "" for none

// Filled by the planner and the provider client.
struct planTrace {
  planSource source = planSource::none;
  fallbackReason reason;
  std::chrono::microseconds modelTime{0};  // all model calls of the request together
  int providerStatus = 0;                  // of the last provider reply; 0: none
  bool retried = false;
  std::uint64_t inputTokens = 0;  // billed for all of the request's model calls
  std::uint64_t outputTokens = 0;
  // The model and the response id the provider's last decoded reply named, cut to
  // providerTextLimit code points; empty when it named none.
  std::string providerModel;
  std::string responseId;
  // The planner refused the request instead of planning it: its model call was not sent (the
  // in-flight limit, the open breaker) and the caller would rather come back than take the
  // deterministic plan. reason says which; source stays none.
  bool refused = false;
  // For a call the open breaker refused: how long until it lets a probe through.
  std::chrono::milliseconds untilProbe{0};
  // Set by the planner for the provider client: every model call of the request ends by then
  // (ZEDORED_PLAN_TIMEOUT from the plan's start). The epoch: no bound of the request's own.
  std::chrono::steady_clock::time_point deadline{};
  // With a second model configured, its name; empty otherwise, and then the request line is
  // written as without one.
  std::string_view secondModel;
  bool askedSecond = false;      // the second model was asked
  fallbackReason primaryReason;  // why the first model did not make the plan; none when it did
};

// Texts the provider names itself by are its own: kept to this many code points.
inline constexpr std::size_t providerTextLimit = 128;

// The trace's attributes of the request line, once a plan was made; for a request refused
// instead, only why (refused); none before.
void addLogNotes(const planTrace& t, logNotes& notes);
// The provider's model and response id for the request line, each only when the provider named
// one.
void addProviderNotes(const planTrace& t, logNotes& notes);

// One loop's plans, by source and reason, and its corrective retries; written by its thread only.
// Kept one per loop in an array, each on cache lines of its own so neighbours share none.
struct alignas(64) planSeries {
  std::array<std::array<counter, fallbackReasonSlots>, planSourceCount> plans;
  counter retries;
  // Of those, what the second model made and its corrective retries.
  counter secondPlans;
  counter secondRetries;

  void count(const planTrace& t) {
    plans[static_cast<std::size_t>(t.source)][t.reason.slot()].add();
    if (t.source == planSource::model && t.askedSecond) secondPlans.add();
  }
};

}  // namespace zedored

#pragma once
// What one event loop counts about its requests and model calls, and what one request records of
// its plan. Each loop writes only its own counters, from its own thread; a scrape reads all loops
// and sums them. Single-writer relaxed stores keep the request path free of locks and of
// read-modify-write instructions, while a reader on another thread still sees whole values.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedored {

// Only the owning loop's thread may call add or set.
class counter {
 public:
  void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class gauge {
 public:
  void add(std::int64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Upper bounds in seconds; the +Inf bucket follows them.
inline constexpr std::array<double, 14> latencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1,     2.5,  5,     10,   30,  60,  120};

class histogram {
 public:
  void observe(std::chrono::microseconds d);
  // Counts per bucket, not yet cumulative; the last one is +Inf.
  std::array<counter, latencyBounds.size() + 1> buckets;
  counter sumMicros;
};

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
std::string_view sourceName(planSource s);  // "model", "fallback"; "" for none

// What one request's plan took: filled by the planner and the provider client, read by the
// request log.
struct planTrace {
  planSource source = planSource::none;
  fallbackReason reason = fallbackReason::none;
  std::chrono::microseconds modelTime{0};  // all model calls of the request together
  int providerStatus = 0;                  // of the last provider reply; 0: none
  bool retried = false;
  std::uint64_t inputTokens = 0;  // billed for all of the request's model calls
  std::uint64_t outputTokens = 0;
};

// Routes are counted by their row in the route table; the last slot holds requests that matched
// none (404, redirects, heads that could not be read).
inline constexpr std::size_t maxRoutes = 7;
inline constexpr std::size_t routeSlots = maxRoutes + 1;
inline constexpr std::size_t unmatchedRoute = maxRoutes;
// The statuses the service writes, each counted on its own; "other" collects the rest. 499 is
// a request whose client left before its reply (nothing was written).
inline constexpr unsigned clientLeftStatus = 499;
inline constexpr std::array<unsigned, 10> countedStatuses = {200, 301, 400, 401, 404,
                                                             405, 413, 431, 499, 500};
inline constexpr std::size_t statusSlots = countedStatuses.size() + 1;
std::size_t statusSlot(unsigned status);
// Provider statuses are kept per code below this; others go to one slot.
inline constexpr std::size_t providerStatusSlots = 600;

struct loopMetrics {
  std::array<std::array<counter, statusSlots>, routeSlots> requests;
  std::array<histogram, routeSlots> latency;  // planning routes only
  std::array<std::array<counter, fallbackReasonCount>, 3> plans;  // by source, reason
  gauge requestsInFlight;
  counter requestsDone;
  gauge modelCallsInFlight;
  histogram providerLatency;
  std::array<counter, providerStatusSlots> providerStatuses;  // 0: no reply (transport)
  counter retries;
  counter cancelledModelCalls;
  std::array<counter, 2> providerTokens;  // input, output

  void countPlan(const planTrace& t) {
    plans[static_cast<std::size_t>(t.source)][static_cast<std::size_t>(t.reason)].add();
  }
};

// The model path's guards, process-wide: the cap on calls in flight and the circuit breaker.
struct modelGuardStats {
  std::int64_t callLimit = 0;  // LLM_MAX_IN_FLIGHT in effect
  bool breakerOn = false;
  std::uint8_t breakerPhase = 0;                       // closed, open, half-open
  std::array<std::uint64_t, 3> breakerTransitions{};  // into each phase
};

// What a scrape shows besides the loops' counters.
struct scrapeInput {
  std::span<const loopMetrics* const> loops;
  std::span<const std::string_view> routeNames;  // by row; at most maxRoutes
  std::span<const bool> latencyRoutes;           // by row: has a latency histogram
  std::int64_t openConnections = 0;
  const modelGuardStats* guards = nullptr;  // nullptr without a model (no API key)
  std::uint64_t logLinesDropped = 0;
  // zedored_build_info's labels.
  std::string_view version;
  std::string_view commit;
};

// The Prometheus text exposition of all loops summed, with the process_* metrics. Its size
// depends on the routes and the statuses seen, never on the number of requests.
std::string renderMetrics(const scrapeInput& in);

// Resident set and CPU time of this process, from /proc; zero when unreadable.
struct processStats {
  double residentBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;
  double openFds = 0;
};
processStats readProcessStats();

}  // namespace zedored

namespace zedored {

inline std::chrono::microseconds elapsedSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t);
}

// Milliseconds with three decimals, as the log lines carry durations: "12.345".
std::string formatMillis(std::chrono::microseconds d);

}  // namespace zedored

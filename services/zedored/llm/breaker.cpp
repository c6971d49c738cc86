/*
 * Decides whether a call to the provider may go out, and learns from how each one ended. Pure
 * functions map one state to the next; circuitBreaker runs them in compare-and-swap loops on a
 * packed 64-bit word, and only the thread whose swap succeeds reports the transition. A caller
 * takes a pass from admit and hands it back to settle. A probe's pass must be settled, because
 * half-open has no time limit and refuses calls until then.
 */
#include "llm/breaker.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/texts.hpp"

namespace zedored {

breakerSettings breakerSettingsFrom(const config& cfg) {
  // The row's range already keeps the count within 32 bits.
  return {static_cast<std::uint32_t>(std::min<std::size_t>(cfg.breakerFailures, UINT32_MAX)),
          cfg.breakerOpen};
}

namespace {

constexpr std::uint64_t phaseBits = 2;
constexpr std::uint64_t failureBits = 22;
constexpr std::uint64_t maxFailures = (std::uint64_t{1} << failureBits) - 1;
constexpr auto longestRetryAfter = std::chrono::minutes(5);

}  // namespace

// Phase takes bits 0-1, failures bits 2-23, and openUntil the 40 bits above, room for about 34
// years of milliseconds. Open until 5000 packs as 1 | 5000 << 24. The count saturates at 4194303
// so that it cannot spill into the time.
std::uint64_t packBreaker(const breakerState& s) {
  return static_cast<std::uint64_t>(s.phase) |
         (std::min<std::uint64_t>(s.failures, maxFailures) << phaseBits) |
         (s.openUntil << (phaseBits + failureBits));
}

breakerState unpackBreaker(std::uint64_t word) {
  breakerState s;
  s.phase = static_cast<breakerPhase>(word & ((1u << phaseBits) - 1));
  s.failures = static_cast<std::uint32_t>((word >> phaseBits) & maxFailures);
  s.openUntil = word >> (phaseBits + failureBits);
  return s;
}

// The five-minute cap binds only retryAfter, never cfg.open. With open at 30 s, a retryAfter of 2
// min gives 2 min, 10 min gives 5 min, and 0 gives 30 s.
std::chrono::milliseconds openDuration(const breakerSettings& cfg,
                                       std::chrono::milliseconds retryAfter) {
  return std::max<std::chrono::milliseconds>(
      cfg.open, std::min<std::chrono::milliseconds>(retryAfter, longestRetryAfter));
}

breakerAdmission admitCall(const breakerState& s, std::uint64_t now) {
  switch (s.phase) {
    case breakerPhase::closed:
      return {true, false, s};
    case breakerPhase::open:
      if (now >= s.openUntil) return {true, true, breakerState{breakerPhase::halfOpen, 0, 0}};
      return {false, false, s};
    case breakerPhase::halfOpen:
      break;
  }
  // Half-open ends here, as would the fourth value two phase bits can hold: refused, state
  // unchanged.
  return {false, false, s};
}

breakerState settleCall(const breakerState& s, const breakerSettings& cfg, bool probe,
                        callOutcome outcome, std::chrono::milliseconds retryAfter,
                        std::uint64_t now) {
  const auto reopen = [&](std::chrono::milliseconds after) {
    // A negative duration counts as 0; cast to unsigned it would become a huge time.
    return breakerState{breakerPhase::open, 0,
                        now + static_cast<std::uint64_t>(std::max<std::int64_t>(after.count(), 0))};
  };
  if (probe) {
    if (s.phase != breakerPhase::halfOpen) return s;
    switch (outcome) {
      case callOutcome::success: return breakerState{};
      case callOutcome::failure: return reopen(openDuration(cfg, retryAfter));
      // openUntil becomes now, so the next admitCall can send a new probe at once.
      case callOutcome::neutral: return reopen(std::chrono::milliseconds(0));
    }
    return s;
  }
  if (s.phase != breakerPhase::closed) return s;
  switch (outcome) {
    case callOutcome::success: return breakerState{};
    // The streak survives: neither lengthened nor reset.
    case callOutcome::neutral: return s;
    case callOutcome::failure: break;
  }
  // Added in 64 bits, so the sum cannot wrap before it is capped. With cfg.failures at 3, a state
  // holding 2 reaches 3 here and opens.
  const std::uint32_t failures =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(s.failures + std::uint64_t{1}, maxFailures));
  if (cfg.failures > 0 && failures >= cfg.failures) return reopen(openDuration(cfg, retryAfter));
  return breakerState{breakerPhase::closed, failures, 0};
}

namespace {

void toStandardError(std::string_view line) {
  std::string l(line);
  l.push_back('\n');
  // One write per line, so lines of different threads do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, l.data(), l.size());
}

// Whole seconds are shortened: 30000 gives "30s", 1500 gives "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

circuitBreaker::circuitBreaker(breakerSettings cfg, std::function<void(std::string_view)> report)
    : cfg_(cfg),
      report_(report ? std::move(report) : std::function<void(std::string_view)>(toStandardError)),
      epoch_(std::chrono::steady_clock::now()),
      word_(packBreaker(breakerState{})) {
  // The packed count stops at maxFailures, so a higher threshold could never be reached.
  cfg_.failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(cfg_.failures, maxFailures));
}

// Milliseconds since construction, on a clock that wall-time changes do not move; counting from
// epoch_ keeps the value small enough for its 40 bits.
std::uint64_t circuitBreaker::now() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - epoch_)
                                        .count());
}

std::chrono::milliseconds circuitBreaker::untilProbe() const {
  const breakerState s = unpackBreaker(word_.load(std::memory_order_acquire));
  const std::uint64_t at = now();
  if (s.phase != breakerPhase::open || s.openUntil <= at) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(s.openUntil - at);
}

// Called after a successful swap, so each transition is counted once. report_ runs on the calling
// thread, and calls from different threads may overlap.
void circuitBreaker::entered(breakerPhase to, std::string_view line) {
  auto& n = transitions_[static_cast<std::size_t>(to)];
  n.fetch_add(1, std::memory_order_relaxed);
  report_(line);
}

circuitBreaker::pass circuitBreaker::admit() {
  if (!enabled()) return {};
  std::uint64_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    const breakerState s = unpackBreaker(w);
    const breakerAdmission a = admitCall(s, now());
    // Nothing to change, so no write: the usual path of a closed breaker.
    if (a.next == s) return {a.allowed, a.probe};
    // A failed swap reloads w and the decision is made afresh. When several threads find the open
    // time over, one wins the probe and the others then see half-open and are refused.
    if (word_.compare_exchange_weak(w, packBreaker(a.next), std::memory_order_acq_rel)) {
      if (a.probe) {
        entered(breakerPhase::halfOpen, "zedored: circuit breaker half-open: one call probes the provider");
      }
      return {a.allowed, a.probe};
    }
  }
}

void circuitBreaker::settle(pass p, callOutcome outcome, std::chrono::milliseconds retryAfter,
                            std::string_view err) {
  if (!enabled() || !p.allowed) return;
  std::uint64_t w = word_.load(std::memory_order_acquire);
  breakerState s, n;
  for (;;) {
    s = unpackBreaker(w);
    n = settleCall(s, cfg_, p.probe, outcome, retryAfter, now());
    // Covers late results and a success with no failures counted.
    if (n == s) return;
    if (word_.compare_exchange_weak(w, packBreaker(n), std::memory_order_acq_rel)) break;
  }
  if (n.phase == breakerPhase::closed && s.phase == breakerPhase::halfOpen) {
    entered(breakerPhase::closed, "zedored: circuit breaker closed: the probe succeeded");
    return;
  }
  // Still closed: only the failure count changed, which is not reported.
  if (n.phase != breakerPhase::open) return;
  const std::string lasting = durationText(openDuration(cfg_, retryAfter));
  // reason_ is left alone, so refusals keep naming the last failure that opened the breaker.
  if (outcome == callOutcome::neutral) {
    entered(breakerPhase::open,
            "zedored: circuit breaker open: the probe's client left; the next call probes");
    return;
  }
  std::string reason;
  std::string line = "zedored: circuit breaker open for " + lasting;
  if (s.phase == breakerPhase::closed) {
    reason.append(texts::breakerOpenHead)
        .append(std::to_string(cfg_.failures))
        .append(texts::breakerFailuresTail)
        .append(err);
    line.append(" after ").append(std::to_string(cfg_.failures)).append(texts::breakerFailuresTail);
  } else {
    reason.append(texts::breakerProbeFailed).append(err);
    line.append(" again, the probe failed; last error: ");
  }
  line.append(err);
  reason_.store(std::make_shared<const std::string>(std::move(reason)), std::memory_order_release);
  entered(breakerPhase::open, line);
}

std::string circuitBreaker::refusal() const {
  const auto r = reason_.load(std::memory_order_acquire);
  // The word turns open before settle stores reason_, so a call refused in between on the first
  // opening finds null.
  return r ? *r : std::string("circuit breaker open");
}

breakerPhase circuitBreaker::phase() const {
  return unpackBreaker(word_.load(std::memory_order_relaxed)).phase;
}

// Counters are read one by one, so the array may mix moments while transitions are under way.
std::array<std::uint64_t, breakerPhaseCount> circuitBreaker::transitions() const {
  std::array<std::uint64_t, breakerPhaseCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = transitions_[i].load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace zedored

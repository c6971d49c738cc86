#pragma once
// The circuit breaker of the model path, off unless LLM_BREAKER_FAILURES is set: after that many
// provider failures in a row it opens, and calls get their deterministic plan at once instead of
// each waiting out the outage; after LLM_BREAKER_OPEN (or a longer Retry-After, up to 5 minutes)
// one call probes the provider and its success closes the breaker again.
//
// One breaker serves every loop of the process without a lock of its own: its whole state is one
// word that compare-and-swap replaces, and what each event does to it is a pure function, tested
// by tables. Only the text of the error that opened it lives beside the word, swapped whole.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/config.hpp"

namespace zedored {

enum class breakerPhase : std::uint8_t { closed, open, halfOpen };
inline constexpr std::size_t breakerPhaseCount = 3;

struct breakerState {
  breakerPhase phase = breakerPhase::closed;
  std::uint32_t failures = 0;   // in a row, while closed
  std::uint64_t openUntil = 0;  // while open: from when a call may probe (ms, the breaker's clock)
  bool operator==(const breakerState&) const = default;
};

struct breakerSettings {
  std::uint32_t failures = 0;        // LLM_BREAKER_FAILURES: in a row that open it; 0: off
  std::chrono::milliseconds open{};  // LLM_BREAKER_OPEN
};

breakerSettings breakerSettingsFrom(const config& cfg);

// How a call the breaker let through ended.
enum class callOutcome : std::uint8_t {
  success,  // a reply other than 429 and 5xx: the provider is there
  failure,  // no reply, or 429 or 5xx (529 included)
  neutral,  // the client left first: says nothing about the provider
};

struct breakerAdmission {
  bool allowed = true;
  bool probe = false;  // this call decides whether the breaker closes
  breakerState next;
};

// Before a call, at now. Closed lets every call through; open refuses until openUntil and then
// lets exactly one through as the probe; half-open refuses while the probe is out.
breakerAdmission admitCall(const breakerState& s, std::uint64_t now);

// After a call admitCall let through. Only the probe moves a breaker that is not closed: calls
// sent before it opened say nothing about the provider now. retryAfter: what the reply asked for.
breakerState settleCall(const breakerState& s, const breakerSettings& cfg, bool probe,
                        callOutcome outcome, std::chrono::milliseconds retryAfter,
                        std::uint64_t now);

// How long a breaker opening now stays open: LLM_BREAKER_OPEN, or a longer Retry-After up to
// five minutes.
std::chrono::milliseconds openDuration(const breakerSettings& cfg,
                                       std::chrono::milliseconds retryAfter);

// The state as the one word the breaker keeps, and back.
std::uint64_t packBreaker(const breakerState& s);
breakerState unpackBreaker(std::uint64_t word);

class circuitBreaker {
 public:
  // report gets one line per transition ("zedored: circuit breaker open ..."); by default it goes
  // to standard error.
  explicit circuitBreaker(breakerSettings cfg,
                          std::function<void(std::string_view line)> report = nullptr);

  bool enabled() const { return cfg_.failures > 0; }

  struct pass {
    bool allowed = true;
    bool probe = false;
  };
  // Before a call; thread-safe. A call not allowed is not sent.
  pass admit();
  // After an allowed call; err: the failure's text (for the notes while the breaker is open).
  void settle(pass p, callOutcome outcome, std::chrono::milliseconds retryAfter,
              std::string_view err);
  // The error text a refused call carries: the open breaker and the failure that opened it.
  std::string refusal() const;
  // How long an open breaker still refuses before a call may probe; 0 when it is not open (a
  // half-open breaker's probe may end at any moment).
  std::chrono::milliseconds untilProbe() const;

  breakerPhase phase() const;
  // Transitions into each phase so far, by breakerPhase.
  std::array<std::uint64_t, breakerPhaseCount> transitions() const;

 private:
  std::uint64_t now() const;
  void entered(breakerPhase to, std::string_view line);

  breakerSettings cfg_;
  std::function<void(std::string_view)> report_;
  std::chrono::steady_clock::time_point epoch_;
  std::atomic<std::uint64_t> word_;
  std::atomic<std::shared_ptr<const std::string>> reason_;
  std::array<std::atomic<std::uint64_t>, breakerPhaseCount> transitions_{};
};

}  // namespace zedored

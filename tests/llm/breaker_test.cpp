// The circuit breaker's rules as tables of state, event and the state that follows, then one
// breaker driven through a whole outage with the lines it reports.
#include "llm/breaker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zedored {
namespace {

using namespace std::chrono_literals;
using phase = breakerPhase;

// A closed state has no reopening time, so that field is 0. Rows compare whole states, so they
// also check that closing leaves no old deadline behind.
constexpr breakerState closed(std::uint32_t failures = 0) {
  return {phase::closed, failures, 0};
}
// The failure count is 0 here: opening drops the run that caused it. The time is on the same
// millisecond scale as the clock value passed to the calls under test.
constexpr breakerState open(std::uint64_t until) { return {phase::open, 0, until}; }
// Neither a count nor a deadline: time alone does not end this phase, as the row at 9999 shows. It
// ends when the probe is settled.
constexpr breakerState halfOpen() { return {phase::halfOpen, 0, 0}; }

// The clock value is an argument, so both sides of the deadline can be tested exactly: 999 is
// refused, 1000 is admitted.
TEST(Breaker, Admission) {
  const struct {
    const char* name;
    breakerState s;
    std::uint64_t now;
    bool allowed, probe;
    breakerState next;
  } rows[] = {
      {"closed lets every call through", closed(2), 50, true, false, closed(2)},
      {"open refuses until its time", open(1000), 999, false, false, open(1000)},
      {"then one call probes", open(1000), 1000, true, true, halfOpen()},
      {"later too", open(1000), 5000, true, true, halfOpen()},
      {"half-open refuses while the probe is out", halfOpen(), 9999, false, false, halfOpen()},
  };
  for (const auto& row : rows) {
    const auto a = admitCall(row.s, row.now);
    EXPECT_EQ(a.allowed, row.allowed) << row.name;
    EXPECT_EQ(a.probe, row.probe) << row.name;
    // A refusal must return the state unchanged. When a probe is admitted the next state is
    // already half-open, which is what makes the following caller wait.
    EXPECT_EQ(a.next, row.next) << row.name;
  }
}

// Each row settles at time 100, so an open time of 30 s ends at 100 + 30'000 = 30'100. A
// Retry-After of 3600 s is held to 300 s and ends at 300'100.
TEST(Breaker, Settlement) {
  // With a threshold of 3, a failure on top of one makes two and stays closed, while a failure on
  // top of two opens.
  const breakerSettings cfg{3, 30s};
  const auto none = 0ms;
  const struct {
    const char* name;
    breakerState s;
    // Tells whether the settled call was the one admitted as the probe. In half-open only that
    // call may move the state; a late failure of an ordinary call leaves it alone.
    bool probe;
    callOutcome outcome;
    std::chrono::milliseconds retryAfter;
    breakerState next;
  } rows[] = {
      {"a failure is counted", closed(1), false, callOutcome::failure, none, closed(2)},
      {"the third in a row opens it", closed(2), false, callOutcome::failure, none, open(30'100)},
      {"a success ends the run", closed(2), false, callOutcome::success, none, closed(0)},
      {"a client leaving counts for nothing", closed(2), false, callOutcome::neutral, none,
       closed(2)},
      {"Retry-After longer than the open time extends it", closed(2), false,
       callOutcome::failure, 90s, open(90'100)},
      {"shorter leaves it", closed(2), false, callOutcome::failure, 5s, open(30'100)},
      {"at most five minutes", closed(2), false, callOutcome::failure, 3600s, open(300'100)},
      {"calls sent before it opened change nothing", open(500), false, callOutcome::success, none,
       open(500)},
      {"nor while the probe is out", halfOpen(), false, callOutcome::failure, none, halfOpen()},
      {"the probe's success closes it", halfOpen(), true, callOutcome::success, none, closed(0)},
      {"its failure opens it again", halfOpen(), true, callOutcome::failure, none, open(30'100)},
      {"with the provider's Retry-After", halfOpen(), true, callOutcome::failure, 60s,
       open(60'100)},
      {"a probe whose client left lets the next call probe", halfOpen(), true,
       callOutcome::neutral, none, open(100)},
  };
  for (const auto& row : rows) {
    // A neutral probe gives open(100), a deadline equal to now, so the next admission probes at
    // once instead of waiting another 30 s.
    EXPECT_EQ(settleCall(row.s, cfg, row.probe, row.outcome, row.retryAfter, 100), row.next)
        << row.name;
  }
  // Off: failures are counted but never open it.
  EXPECT_EQ(settleCall(closed(7), breakerSettings{0, 30s}, false, callOutcome::failure, none, 1),
            closed(8));
}

// The largest values are 2^22 - 1 failures and 2^40 - 1 for the time. Both must come back whole,
// so no field may spill into its neighbour.
TEST(Breaker, OneWordHoldsTheState) {
  for (const breakerState s : {closed(), closed(4'194'303), open(0), open(1'099'511'627'775),
                               halfOpen()}) {
    EXPECT_EQ(unpackBreaker(packBreaker(s)), s);
  }
}

// Open time 0: the call after the opening one probes at once, so the sequence needs no clock.
TEST(Breaker, AnOutageFromOpeningToClosingAsReported) {
  // Declared before the breaker because its report callback writes here. Each view is copied into
  // a string, so the lines can be compared after the callback has returned.
  std::vector<std::string> lines;
  circuitBreaker b(breakerSettings{2, 0ms}, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(b.enabled());
  // Settling takes the pass that admission gave out, since the pass records whether this call is
  // the probe.
  const auto fail = [&](circuitBreaker::pass p, const char* err) {
    b.settle(p, callOutcome::failure, 0ms, err);
  };
  fail(b.admit(), "first");
  EXPECT_EQ(b.phase(), phase::closed);
  const auto p = b.admit();
  EXPECT_FALSE(p.probe);
  fail(p, "llm api status 503: busy");
  EXPECT_EQ(b.phase(), phase::open);
  // The refusal quotes the latest error, so "first" has been replaced by the 503 text.
  EXPECT_EQ(b.refusal(),
            "circuit breaker open after 2 consecutive failures; last error: llm api status 503: "
            "busy");
  const auto probe = b.admit();
  EXPECT_TRUE(probe.allowed && probe.probe);
  EXPECT_FALSE(b.admit().allowed);  // one probe at a time
  // One failed probe is enough to open it again; the threshold of 2 does not apply, and the
  // refusal names the probe instead of a count.
  fail(probe, "gone");
  EXPECT_EQ(b.refusal(), "circuit breaker open after a failed probe; last error: gone");
  const auto second = b.admit();
  ASSERT_TRUE(second.probe);
  b.settle(second, callOutcome::success, 0ms, {});
  EXPECT_EQ(b.phase(), phase::closed);
  EXPECT_TRUE(b.admit().allowed);
  // Lines come from changes of phase only. The first failure and the refused call in between add
  // none, so five changes give five lines.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "zedored: circuit breaker open for 0s after 2 consecutive failures; last "
                       "error: llm api status 503: busy",
                       "zedored: circuit breaker half-open: one call probes the provider",
                       "zedored: circuit breaker open for 0s again, the probe failed; last error: "
                       "gone",
                       "zedored: circuit breaker half-open: one call probes the provider",
                       "zedored: circuit breaker closed: the probe succeeded",
                   }));
  // Counts entries into each phase: open by the threshold and by the failed probe, half-open for
  // two probes, closed once. The phase it started in is not counted.
  const auto t = b.transitions();
  EXPECT_EQ(t[static_cast<std::size_t>(phase::open)], 2u);
  EXPECT_EQ(t[static_cast<std::size_t>(phase::halfOpen)], 2u);
  EXPECT_EQ(t[static_cast<std::size_t>(phase::closed)], 1u);
}

// A threshold of 0 turns the breaker off. The callback itself fails the test, so even a change
// that was undone later would be noticed.
TEST(Breaker, OffLetsEverythingThrough) {
  circuitBreaker b(breakerSettings{0, 30s}, [](std::string_view) { FAIL() << "no transitions"; });
  for (int i = 0; i < 100; ++i) {
    const auto p = b.admit();
    ASSERT_TRUE(p.allowed);
    b.settle(p, callOutcome::failure, 0ms, "x");
  }
  EXPECT_EQ(b.phase(), phase::closed);
}

}  // namespace
}  // namespace zedored

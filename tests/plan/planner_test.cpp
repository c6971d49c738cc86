// The planning rules over a scripted model: which answers are retried, when the fallback takes
// over, what the notes say, and the bounds and coefficients the plans end with.
#include "plan/planner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "plan/prompts.hpp"

namespace zedored {
namespace {

namespace asio = boost::asio;

// Answers in order, the last one repeating; remembers the prompts it was given.
struct scriptedModel {
  std::vector<result<std::string>> answers;
  std::vector<std::pair<std::string, std::string>> calls;  // system, user

  // The callback captures this, so the scriptedModel must stay in place and outlive every
  // languageModel made from it.
  languageModel view() {
    return {"scripted",
            [this](requestContext&, planTrace&,
                   const promptMaker& makePrompts) -> asio::awaitable<result<std::string>> {
              promptPair p = makePrompts();
              calls.emplace_back(std::move(p.system), std::move(p.user));
              // The current call is already recorded, so the index is the call number minus one,
              // held at the last answer: with two answers, a third call gives min(3, 2) - 1 = 1.
              // The list must not be empty, or the index would wrap around.
              co_return answers[std::min(calls.size(), answers.size()) - 1];
            }};
  }
};

// Runs one planning call to its end on a loop of its own.
template <class Plan, class Call>
Plan run(Call call) {
  // The loop comes first because the context is built on it. Context and trace are handed to the
  // coroutine by reference, so they have to live until io.run() returns.
  asio::io_context io;
  requestContext ctx(io);
  planTrace trace;
  std::optional<Plan> out;
  asio::co_spawn(io, call(ctx, trace), [&](std::exception_ptr e, Plan p) {
    // An exception thrown in a handler leaves through io.run(), so a failing plan surfaces in the
    // test that called run.
    if (e) std::rethrow_exception(e);
    out = std::move(p);
  });
  io.run();
  return std::move(*out);
}

struct quietLog {
  // Members are built in declaration order, so fd must stay declared before log, which is
  // constructed from it.
  quietLog() : fd(::open("/dev/null", O_WRONLY)), log(fd) {}
  ~quietLog() { ::close(fd); }
  int fd;
  logger log;
};

// The coefficients 2, 1 and 1 do not add up to 1 on purpose: a plan made from them has to come out
// as shares of 0.5, 0.25 and 0.25.
const std::string goodSplit =
    R"({"tasks":[{"title":"A","effortCoefficient":2},{"title":"B","effortCoefficient":1},)"
    R"({"title":"C","effortCoefficient":1}],"notes":"from the model"})";
// Well-formed JSON that is still rejected, because a task's coefficient is 0. Its notes let a test
// see whether they outlive the rejection.
const std::string badSplit = R"({"tasks":[{"title":"A","effortCoefficient":0}],"notes":"first"})";

error failure(errorKind kind, const char* text) { return error::of(kind, text); }

// Only an invalid answer earns a second call. Transport errors, provider statuses, cancellation
// and the in-flight limit go to the fallback after the first one.
TEST(Planner, AtomizeRetryAndFallbackDecideOnTheKind) {
  const struct {
    const char* name;
    std::vector<result<std::string>> answers;
    std::size_t calls;
    std::string model;
    // Notes of a rejected answer are kept when the retry brings none, hence "first" in the second
    // row. If the planner falls back, the notes name the last error instead: "gone", not the
    // invalid answer before it.
    std::string notes;
  } rows[] = {
      {"good", {goodSplit}, 1, "scripted", "from the model"},
      {"invalid then good",
       {badSplit, std::string(R"({"tasks":[{"title":"A","effortCoefficient":1}]})")},
       2,
       "scripted",
       "first"},
      {"invalid twice",
       {badSplit},
       2,
       "offline-fallback",
       "LLM unavailable (invalid JSON after retry: invalid task entry); deterministic split."},
      {"transport",
       {failure(errorKind::transport, "Post \"u\": refused")},
       1,
       "offline-fallback",
       "LLM unavailable (Post \"u\": refused); deterministic split."},
      {"provider status",
       {failure(errorKind::providerStatus, "llm api status 500: x")},
       1,
       "offline-fallback",
       "LLM unavailable (llm api status 500: x); deterministic split."},
      {"cancelled",
       {failure(errorKind::cancelled, "Post \"u\": context canceled")},
       1,
       "offline-fallback",
       "LLM unavailable (Post \"u\": context canceled); deterministic split."},
      {"not sent: too many calls in flight",
       {failure(errorKind::inFlightLimit, "too many model calls in flight: 1000")},
       1,
       "offline-fallback",
       "LLM unavailable (too many model calls in flight: 1000); deterministic split."},
      {"invalid, then the provider fails",
       {badSplit, failure(errorKind::transport, "gone")},
       2,
       "offline-fallback",
       "LLM unavailable (gone); deterministic split."},
  };
  derodizEequest ticket;
  ticket.Title = "T";
  for (const auto& row : rows) {
    // A fresh script per row keeps the call counts apart. The script, the model and the log are
    // declared before the planner because it works with all of them.
    scriptedModel fake{row.answers, {}};
    const languageModel model = fake.view();
    quietLog q;
    const planner p(q.log, &model);
    const auto plan = run<atomizePlan>([&](requestContext& ctx, planTrace& trace) { return p.atomize(ctx, trace, ticket); });
    EXPECT_EQ(fake.calls.size(), row.calls) << row.name;
    EXPECT_EQ(plan.model, row.model) << row.name;
    EXPECT_EQ(plan.notes, row.notes) << row.name;
    double sum = 0;
    for (const auto& t : plan.tasks) sum += t.EffortCoefficient;
    EXPECT_NEAR(sum, 1, 1e-9) << row.name;  // model plans and fallbacks are normalized alike
    if (fake.calls.size() == 2) {
      // The retry sends the same user prompt again with the suffix appended, so the model sees the
      // whole task a second time.
      EXPECT_EQ(fake.calls[1].second, fake.calls[0].second + std::string(texts::retrySuffix))
          << row.name;
    }
  }
}

// What the request log and the counters learn of a plan: its source, the fallback's reason class
// and whether a retry was made.
TEST(Planner, TraceAndCountersTellWhyAPlanFellBack) {
  const struct {
    const char* name;
    std::vector<result<std::string>> answers;
    planSource source;
    fallbackReason reason;
    bool retried;
  } rows[] = {
      {"good", {goodSplit}, planSource::model, fallbackReason::none(), false},
      {"invalid twice",
       {badSplit},
       planSource::fallback,
       fallbackReason::of(errorKind::invalidAnswer),
       true},
      {"transport",
       {failure(errorKind::transport, "x")},
       planSource::fallback,
       fallbackReason::of(errorKind::transport),
       false},
      {"provider status",
       {failure(errorKind::providerStatus, "x")},
       planSource::fallback,
       fallbackReason::of(errorKind::providerStatus),
       false},
      {"cancelled",
       {failure(errorKind::cancelled, "x")},
       planSource::fallback,
       fallbackReason::of(errorKind::cancelled),
       false},
      {"in-flight limit",
       {failure(errorKind::inFlightLimit, "x")},
       planSource::fallback,
       fallbackReason::of(errorKind::inFlightLimit),
       false},
      {"breaker open",
       {failure(errorKind::breakerOpen, "x")},
       planSource::fallback,
       fallbackReason::of(errorKind::breakerOpen),
       false},
      {"invalid, then transport",
       {badSplit, failure(errorKind::transport, "x")},
       planSource::fallback,
       fallbackReason::of(errorKind::transport),
       true},
  };
  derodizEequest ticket;
  ticket.Title = "T";
  for (const auto& row : rows) {
    scriptedModel fake{row.answers, {}};
    const languageModel model = fake.view();
    quietLog q;
    for (bool extend : {false, true}) {
      // A new planner for each run starts its counters at zero, which the exact counts checked
      // below depend on.
      const planner p(q.log, &model);
      asio::io_context io;
      requestContext ctx(io);
      planTrace trace;
      // The script picks its answer by the number of recorded calls. Without the reset, the extend
      // run of "invalid, then transport" would begin at the transport error, and no retry would be
      // seen.
      fake.calls.clear();
      if (extend) {
        // The plan itself is dropped here, since only the trace and the counters are examined.
        // Both are filled by the time io.run() returns.
        asio::co_spawn(io, p.extend(ctx, trace, ticket), asio::detached);
      } else {
        asio::co_spawn(io, p.atomize(ctx, trace, ticket), asio::detached);
      }
      io.run();
      if (extend && row.source == planSource::model) continue;  // a split is no extension
      EXPECT_EQ(trace.source, row.source) << row.name;
      EXPECT_EQ(trace.reason, row.reason) << row.name;
      EXPECT_EQ(trace.retried, row.retried) << row.name;
      // Counters are kept per event loop, so they must be read from the loop this context belongs
      // to.
      const planSeries& counted = p.series(ctx.loopIndex);
      EXPECT_EQ(counted.retries.get(), row.retried ? 1u : 0u) << row.name;
      // Plans are counted by source and then by reason. A model plan has a slot too, that of
      // none(), so one lookup fits every row.
      EXPECT_EQ(counted.plans[static_cast<std::size_t>(row.source)][row.reason.slot()].get(), 1u)
          << row.name;
    }
  }
  // Without a model every plan is a fallback for want of a key.
  quietLog q;
  const planner offline(q.log, nullptr);
  asio::io_context io;
  requestContext ctx(io);
  planTrace trace;
  asio::co_spawn(io, offline.atomize(ctx, trace, ticket), asio::detached);
  io.run();
  EXPECT_EQ(trace.reason, fallbackReason::noKey());
}

// With refusals on, a request whose first call was not sent gets no plan and counts none; every
// other outcome, a retry that could not be sent among them, is planned as without them.
TEST(Planner, RefusesOnlyWhenTheFirstCallWasNotSent) {
  const struct {
    const char* name;
    std::vector<result<std::string>> answers;
    bool refused;
    fallbackReason reason;
  } rows[] = {
      {"in-flight limit",
       {failure(errorKind::inFlightLimit, "x")},
       true,
       fallbackReason::of(errorKind::inFlightLimit)},
      {"breaker open",
       {failure(errorKind::breakerOpen, "x")},
       true,
       fallbackReason::of(errorKind::breakerOpen)},
      {"invalid, then the retry not sent",
       {badSplit, failure(errorKind::inFlightLimit, "x")},
       false,
       fallbackReason::of(errorKind::inFlightLimit)},
      {"transport",
       {failure(errorKind::transport, "x")},
       false,
       fallbackReason::of(errorKind::transport)},
      {"good", {goodSplit}, false, fallbackReason::none()},
  };
  derodizEequest ticket;
  ticket.Title = "T";
  ticket.ExtensionNote = "more";
  for (const auto& row : rows) {
    scriptedModel fake{row.answers, {}};
    const languageModel model = fake.view();
    quietLog q;
    for (bool extend : {false, true}) {
      const planner p(q.log, &model, 1, true);
      asio::io_context io;
      requestContext ctx(io);
      planTrace trace;
      fake.calls.clear();
      std::size_t tasks = 0;
      auto plan = [&]() -> asio::awaitable<void> {
        if (extend) {
          const extendPlan e = co_await p.extend(ctx, trace, ticket);
          tasks = e.task.Title.empty() ? 0 : 1;
        } else {
          tasks = (co_await p.atomize(ctx, trace, ticket)).tasks.size();
        }
      };
      asio::co_spawn(io, plan(), asio::detached);
      io.run();
      if (extend && row.reason == fallbackReason::none()) continue;  // a split is no extension
      EXPECT_EQ(trace.refused, row.refused) << row.name;
      EXPECT_EQ(trace.reason, row.reason) << row.name;
      EXPECT_EQ(tasks == 0, row.refused) << row.name;
      std::uint64_t plans = 0;
      for (const auto& bySource : p.series(0).plans) {
        for (const auto& n : bySource) plans += n.get();
      }
      EXPECT_EQ(plans, row.refused ? 0u : 1u) << row.name;
    }
  }
}

TEST(Planner, BoundsFromConstraintsReachPromptAndFallback) {
  // A bound of zero or below takes its default, 2 or 8, and a minimum above the maximum is then
  // lowered to it. So {10, 0} first becomes 10 and 8, then 8 and 8, while {5, 3} becomes 3 and 3.
  const struct {
    std::optional<taskConstraints> constraints;
    std::int64_t minT, maxT;
  } rows[] = {
      {std::nullopt, 2, 8},          {taskConstraints{0, 0}, 2, 8},  {taskConstraints{3, 7}, 3, 7},
      {taskConstraints{5, 3}, 3, 3}, {taskConstraints{10, 0}, 8, 8}, {taskConstraints{-1, 4}, 2, 4},
  };
  for (const auto& row : rows) {
    derodizEequest ticket;
    ticket.Constraints = row.constraints;
    const taskBounds b = boundsOf(ticket);
    EXPECT_EQ(b.minT, row.minT);
    EXPECT_EQ(b.maxT, row.maxT);

    scriptedModel fake{{goodSplit}, {}};
    const languageModel model = fake.view();
    quietLog q;
    const planner p(q.log, &model);
    run<atomizePlan>([&](requestContext& ctx, planTrace& trace) { return p.atomize(ctx, trace, ticket); });
    ASSERT_EQ(fake.calls.size(), 1u);
    // The prompt must be built from the adjusted bounds, not from the ticket's raw constraints, so
    // that model and fallback work to the same limits.
    EXPECT_EQ(fake.calls[0].first, atomizeSystemPrompt(row.minT, row.maxT));

    const planner offline(q.log, nullptr);
    const auto plan =
        run<atomizePlan>([&](requestContext& ctx, planTrace& trace) { return offline.atomize(ctx, trace, ticket); });
    // The offline plan has as many tasks as the midpoint of the adjusted bounds: 5 for 2 and 8, 3
    // for 2 and 4.
    EXPECT_EQ(static_cast<std::int64_t>(plan.tasks.size()), (row.minT + row.maxT) / 2);
    EXPECT_EQ(plan.notes, "Deterministic split (no ANTHROPIC_API_KEY configured).");
  }
}

TEST(Planner, ExtensionCoefficientBounded) {
  // Values above 0 and up to 2 are kept as they are, even 1e-9, which four decimals would turn
  // into 0. Others are replaced by 0.3, not moved to the nearest limit: 2.5 gives 0.3, not 2.
  const std::pair<const char*, double> rows[] = {{"2", 2},    {"2.5", 0.3},   {"0", 0.3},
                                                 {"-1", 0.3}, {"0.75", 0.75}, {"1e-9", 1e-9}};
  derodizEequest ticket;
  ticket.ExtensionNote = "more";
  for (const auto& [coefficient, want] : rows) {
    // The coefficient is spliced in as text, so the planner parses the number exactly as the row
    // spells it.
    scriptedModel fake{
        {std::string(R"({"task":{"title":"E","effortCoefficient":)") + coefficient + "}}"}, {}};
    const languageModel model = fake.view();
    quietLog q;
    const planner p(q.log, &model);
    const auto plan = run<extendPlan>([&](requestContext& ctx, planTrace& trace) { return p.extend(ctx, trace, ticket); });
    // A coefficient out of range does not cost the model its answer. Unlike in a split, where 0
    // makes the answer invalid, the extension stays the model's and only the number is replaced.
    EXPECT_EQ(plan.model, "scripted");
    EXPECT_DOUBLE_EQ(plan.task.EffortCoefficient, want) << coefficient;
  }
}

// The second model is asked after any failure of the first's path, with the same prompts, but
// not once the request is cancelled (its client left, or the drain's deadline): those end the
// request's model calls, not one model's. Its own retry counts apart.
TEST(Planner, SecondModelAfterTheFirstsFailure) {
  const struct {
    const char* name;
    std::vector<result<std::string>> first;
    std::vector<result<std::string>> second;
    std::optional<cancelCause> cancelled;  // before the plan starts
    std::size_t secondCalls;
    std::string model;
    const char* primaryReason;
    std::uint64_t secondRetries;
  } rows[] = {
      {"first answers", {goodSplit}, {goodSplit}, {}, 0, "scripted", "", 0},
      {"in-flight limit",
       {failure(errorKind::inFlightLimit, "too many")},
       {goodSplit},
       {},
       1,
       "second",
       "in_flight_limit",
       0},
      {"breaker open, second retried once",
       {failure(errorKind::breakerOpen, "open")},
       {badSplit, goodSplit},
       {},
       2,
       "second",
       "breaker_open",
       1},
      {"client left",
       {failure(errorKind::cancelled, "context canceled")},
       {goodSplit},
       cancelCause::clientLeft,
       0,
       "offline-fallback",
       "cancelled",
       0},
      {"drain",
       {failure(errorKind::cancelled, "context canceled")},
       {goodSplit},
       cancelCause::draining,
       0,
       "offline-fallback",
       "draining",
       0},
  };
  derodizEequest ticket;
  ticket.Title = "T";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scriptedModel first{row.first, {}};
    scriptedModel second{row.second, {}};
    const languageModel a = first.view();
    languageModel b = second.view();
    b.name = "second";
    quietLog q;
    const planner p(q.log, &a, 1, false, &b, std::chrono::seconds(10));
    planTrace seen;
    const auto plan = run<atomizePlan>([&](requestContext& ctx, planTrace& trace) {
      if (row.cancelled) ctx.cancel(*row.cancelled);
      return [](const planner& p, requestContext& ctx, planTrace& trace, planTrace& seen,
                const derodizEequest& t) -> asio::awaitable<atomizePlan> {
        atomizePlan out = co_await p.atomize(ctx, trace, t);
        seen = trace;
        co_return out;
      }(p, ctx, trace, seen, ticket);
    });
    EXPECT_EQ(plan.model, row.model);
    EXPECT_EQ(second.calls.size(), row.secondCalls);
    if (row.secondCalls > 0) {
      EXPECT_EQ(second.calls[0], first.calls[0]);
    }
    EXPECT_EQ(seen.primaryReason.name(), row.primaryReason);
    EXPECT_EQ(seen.secondModel, "second");
    EXPECT_EQ(p.series(0).secondRetries.get(), row.secondRetries);
    EXPECT_EQ(p.series(0).secondPlans.get(), row.model == "second" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zedored

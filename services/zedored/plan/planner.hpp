#pragma once
// The planning rules of one request: the bounds from the ticket's constraints, the model or the
// deterministic fallback, normalization of a split, the coefficient bound of an extension and the
// notes that say which path made the plan. Shared by all requests; only its counters change, each
// loop's by that loop alone.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "base/request_context.hpp"
#include "base/result.hpp"
#include "plan/held_ticket.hpp"
#include "plan/model.hpp"
#include "plan/records.hpp"
#include "plan/trace.hpp"

namespace zedored {

struct atomizePlan {
  std::vector<subTask> tasks;
  std::string model;
  std::string notes;
};

struct extendPlan {
  subTask task;
  std::string model;
  std::string notes;
};

// Bounds on the task count: defaults 2 and 8, a positive constraint replaces its default, and a
// minimum above the maximum comes down to it.
struct taskBounds {
  std::int64_t minT = 2;
  std::int64_t maxT = 8;
};
taskBounds boundsOf(const derodizEequest& req);

// What a ticket's plan asks the model: the one place the prompts are made, for the model and for
// whatever must name the call the model would get (the shared plan cache's key).
promptPair atomizePrompts(const derodizEequest& req);
promptPair extendPrompts(const derodizEequest& req);

// Less than this left of a plan's bound, the second model is not asked: 1 s, or a tenth of the
// bound when that is shorter.
std::chrono::milliseconds secondModelFloor(std::chrono::milliseconds bound);

// An extension's coefficient outside (0, 2] becomes 0.3.
double boundedCoefficient(double c);

// Checks one model answer and keeps what it decoded in the caller's record.
using validator = std::function<result<void>(std::string_view text)>;

// What a kind of plan asks of the model and makes of its answer (planner.cpp).
struct splitJob;
struct extensionJob;

class planner {
 public:
  // model: nullptr when no API key is configured; then every plan is deterministic. loops: how
  // many event loops plan, each counting its plans on its own (requestContext::loopIndex).
  // refuseUnsent: a request whose first model call is not sent (the in-flight limit, the open
  // breaker) gets no plan, only trace.refused, so its caller can be told to come back; it is
  // neither counted as a plan nor warned about. With a second model, only a request none of whose
  // calls was sent is refused. second: the model asked when the first one's path fails, before
  // the deterministic plan; nullptr for none. bound: ZEDORED_PLAN_TIMEOUT, what all of a plan's
  // model calls may take together from its start; zero for no bound of the planner's own.
  // Precondition: log and the models outlive the planner.
  planner(logger& log, const languageModel* model, std::size_t loops = 1, bool refuseUnsent = false,
          const languageModel* second = nullptr, std::chrono::milliseconds bound = {})
      : log_(log),
        model_(model),
        second_(model != nullptr ? second : nullptr),
        bound_(bound),
        series_(std::make_unique<planSeries[]>(loops)),
        loops_(loops),
        refuseUnsent_(refuseUnsent) {}

  // What the plan took goes to trace, for the request line.
  boost::asio::awaitable<atomizePlan> atomize(requestContext& ctx, planTrace& trace,
                                              const derodizEequest& req) const;
  boost::asio::awaitable<extendPlan> extend(requestContext& ctx, planTrace& trace,
                                            const derodizEequest& req) const;
  // The same, with the ticket packed away while the model works: a plan made by the fallback
  // leaves it unpacked, since its tasks view the ticket's text.
  boost::asio::awaitable<atomizePlan> atomize(requestContext& ctx, planTrace& trace,
                                              heldTicket& req) const;
  boost::asio::awaitable<extendPlan> extend(requestContext& ctx, planTrace& trace,
                                            heldTicket& req) const;

  // The plans of loop i, for a scrape.
  const planSeries& series(std::size_t i) const { return series_[i]; }
  std::size_t loops() const { return loops_; }

 private:
  // nullptr for a context from no loop of the planner's.
  planSeries* seriesOf(const requestContext& ctx) const {
    return ctx.loopIndex < loops_ ? &series_[ctx.loopIndex] : nullptr;
  }
  // One completion, and one more with a corrective sentence when the answer is of kind
  // invalidAnswer, then the plan made of the outcome. Other kinds are not retried: the provider's
  // own failures would only repeat. The job makes the prompts (again for the retry and for a
  // resend, so they need not be kept while the model works), checks an answer into its record
  // and is made into the plan by planFrom.
  template <class Job>
  boost::asio::awaitable<typename Job::plan> fromModel(requestContext& ctx, planTrace& trace,
                                                       Job job) const;
  // The work after the model's answer, in plain calls (docs/design.md, "Coroutine frames").
  // by: the model that was asked last; firstFailure: the first model's error when by is the
  // second, else empty.
  atomizePlan planFrom(requestContext& ctx, planTrace& trace, const result<std::string>& text,
                       splitJob& job, const languageModel& by,
                       const std::string& firstFailure) const;
  extendPlan planFrom(requestContext& ctx, planTrace& trace, const result<std::string>& text,
                      extensionJob& job, const languageModel& by,
                      const std::string& firstFailure) const;
  // Checks the first answer: true when text is the outcome (the answer, or its error), false
  // when it asks for the retry, which is noted.
  bool firstAnswered(requestContext& ctx, planTrace& trace, result<std::string>& text,
                     const validator& validate, const languageModel& by) const;
  // The plan's bound and the second model's name in the trace, before the first call.
  void begin(planTrace& trace) const;
  // After the first model's path failed with text's error: true when the second model is to be
  // asked, the failure then kept in firstFailure; false leaves the failure in text for the plan,
  // with why the second model was not asked when it was left out for lack of time.
  bool askSecond(requestContext& ctx, planTrace& trace, const languageModel& by,
                 result<std::string>& text, std::string& firstFailure) const;
  // The outcome is a call that was never sent, none before it was either, and such requests are
  // refused: noted in the trace.
  bool refused(planTrace& trace, const error& why) const;

  logger& log_;
  const languageModel* model_;
  const languageModel* second_;
  std::chrono::milliseconds bound_;
  std::unique_ptr<planSeries[]> series_;
  std::size_t loops_;
  bool refuseUnsent_;
};

}  // namespace zedored

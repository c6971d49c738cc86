#pragma once
// The planning rules of one request: the bounds from the ticket's constraints, the model or the
// deterministic fallback, normalization of a split, the coefficient bound of an extension and the
// notes that say which path made the plan. Shared by all requests, read-only.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "base/request_context.hpp"
#include "base/result.hpp"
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

// An extension's coefficient outside (0, 2] becomes 0.3.
double boundedCoefficient(double c);

// Checks one model answer and keeps what it decoded in the caller's record.
using validator = std::function<result<void>(std::string_view text)>;

class planner {
 public:
  // model: nullptr when no API key is configured; then every plan is deterministic. loops: how
  // many event loops plan, each counting its plans on its own (requestContext::loopIndex).
  // Precondition: log and model outlive the planner.
  planner(logger& log, const languageModel* model, std::size_t loops = 1)
      : log_(log), model_(model), series_(std::make_unique<planSeries[]>(loops)), loops_(loops) {}

  // What the plan took goes to trace, for the request line.
  boost::asio::awaitable<atomizePlan> atomize(requestContext& ctx, planTrace& trace,
                                              const derodizEequest& req) const;
  boost::asio::awaitable<extendPlan> extend(requestContext& ctx, planTrace& trace,
                                            const derodizEequest& req) const;

  // The plans of loop i, for a scrape.
  const planSeries& series(std::size_t i) const { return series_[i]; }
  std::size_t loops() const { return loops_; }

  // One completion, and one more with a corrective sentence when the answer is of kind
  // invalidAnswer. Other kinds are not retried: the provider's own failures would only repeat.
  // makePrompts gives the system and user prompts; it is called again for the retry, so the
  // prompts need not be kept while the model works.
  boost::asio::awaitable<result<std::string>> completeWithRetry(
      requestContext& ctx, planTrace& trace, const promptMaker& makePrompts,
      const validator& validate) const;

 private:
  // nullptr for a context from no loop of the planner's.
  planSeries* seriesOf(const requestContext& ctx) const {
    return ctx.loopIndex < loops_ ? &series_[ctx.loopIndex] : nullptr;
  }
  // Coroutine frames keep every temporary of their body for the whole call, and thousands of
  // calls wait at once: the work before and after the model's answer is done in these.
  atomizePlan offlineSplit(requestContext& ctx, planTrace& trace, const derodizEequest& req) const;
  atomizePlan splitFrom(requestContext& ctx, planTrace& trace, const derodizEequest& req,
                        const result<std::string>& text, atomizeAnswer& answer) const;
  extendPlan offlineExtension(requestContext& ctx, planTrace& trace,
                              const derodizEequest& req) const;
  extendPlan extensionFrom(requestContext& ctx, planTrace& trace, const derodizEequest& req,
                           const result<std::string>& text, extendAnswer& answer) const;
  // Checks the first answer: true when text is the outcome (the answer, or its error), false
  // when it asks for the retry, which is noted.
  bool firstAnswered(requestContext& ctx, planTrace& trace, result<std::string>& text,
                     const validator& validate) const;

  logger& log_;
  const languageModel* model_;
  std::unique_ptr<planSeries[]> series_;
  std::size_t loops_;
};

}  // namespace zedored

#include "plan/planner.hpp"

#include <algorithm>

#include "base/ready.hpp"
#include "base/texts.hpp"
#include "plan/fallback.hpp"
#include "plan/normalize.hpp"
#include "plan/prompts.hpp"

namespace zedored {

namespace asio = boost::asio;

taskBounds boundsOf(const derodizEequest& req) {
  taskBounds b;
  if (req.Constraints) {
    if (req.Constraints->MinTasks > 0) b.minT = req.Constraints->MinTasks;
    if (req.Constraints->MaxTasks > 0) b.maxT = req.Constraints->MaxTasks;
  }
  if (b.maxT < b.minT) b.minT = b.maxT;
  return b;
}

promptPair atomizePrompts(const derodizEequest& req) {
  const taskBounds b = boundsOf(req);
  return {atomizeSystemPrompt(b.minT, b.maxT), atomizeUserPrompt(req), &splitShape};
}

promptPair extendPrompts(const derodizEequest& req) {
  return {std::string(extendSystemPrompt), extendUserPrompt(req), &extensionShape};
}

double boundedCoefficient(double c) { return (c <= 0 || c > 2) ? 0.3 : c; }

std::chrono::milliseconds secondModelFloor(std::chrono::milliseconds bound) {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), bound / 10);
}

// The work around each co_await lives in these plain functions (docs/design.md, "Coroutine
// frames").
namespace {

atomizePlan fallbackSplit(const derodizEequest& req, taskBounds b, std::string notes) {
  std::vector<subTask> tasks = fallbackAtomize(req, b.minT, b.maxT);
  notes.append(fallbackCapNote(tasks.size(), b.minT, b.maxT));
  return atomizePlan{std::move(tasks), std::string(texts::fallbackModel), std::move(notes)};
}

std::string unavailable(const error& e, std::string_view tail) {
  std::string notes(texts::unavailableHead);
  notes.append(e.text()).append(tail);
  return notes;
}

// A call that gave way to the drain says so in the notes instead of the transport's words.
error seenBy(const requestContext& ctx, const error& e) {
  if (e.kind() == errorKind::cancelled && ctx.cancelled() && ctx.cause() == cancelCause::draining) {
    return error::cancelled(std::string(texts::drainCut));
  }
  return e;
}

fallbackReason reasonOf(const requestContext& ctx, const error& e) {
  if (e.kind() == errorKind::cancelled && ctx.cause() == cancelCause::draining) {
    return fallbackReason::draining();
  }
  // The provider client's errors are never about the caller's input; counted as the transport.
  if (e.kind() == errorKind::badRequest) return fallbackReason::of(errorKind::transport);
  return fallbackReason::of(e.kind());
}

// The plan's source in the request's trace and its loop's counters.
void notePlan(planTrace& trace, planSeries* series, planSource source, fallbackReason reason) {
  trace.source = source;
  trace.reason = reason;
  if (series != nullptr) series->count(trace);
}

// The model path's warnings carry only the error unless detail was asked for: log shippers and
// alert rules match the plain event.
void warnModel(logger& log, std::string_view event, const requestContext& ctx,
               const planTrace& trace, std::string_view err) {
  if (!log.detailed()) {
    log.warn(event, {{"err", err}});
    return;
  }
  log.warn(
      event,
      {{"err", err}, {"requestId", ctx.requestId}, {"modelMs", formatMillis(trace.modelTime)}});
}

void noteFallback(logger& log, std::string_view event, const requestContext& ctx,
                  planTrace& trace, planSeries* series, const error& e) {
  notePlan(trace, series, planSource::fallback, reasonOf(ctx, e));
  warnModel(log, event, ctx, trace, e.text());
}

promptPair withRetrySuffix(promptPair p) {
  p.user.append(texts::retrySuffix);
  return p;
}

atomizePlan finishSplit(atomizePlan plan) {
  normalizeSum(plan.tasks);
  return plan;
}

extendPlan finishExtension(extendPlan plan) {
  plan.task.EffortCoefficient = boundedCoefficient(plan.task.EffortCoefficient);
  return plan;
}

}  // namespace

bool planner::firstAnswered(requestContext& ctx, planTrace& trace, result<std::string>& text,
                            const validator& validate, const languageModel& by) const {
  const result<void> checked = text.ok() ? validate(*text) : result<void>(text.err());
  if (checked.ok()) return true;
  if (checked.err().kind() != errorKind::invalidAnswer) {
    text = checked.err();
    return true;
  }
  trace.retried = true;
  if (planSeries* series = seriesOf(ctx)) {
    series->retries.add();
    if (&by == second_) series->secondRetries.add();
  }
  warnModel(log_, texts::retryEvent, ctx, trace, checked.err().text());
  return false;
}

void planner::begin(planTrace& trace) const {
  if (bound_.count() > 0) trace.deadline = std::chrono::steady_clock::now() + bound_;
  if (second_ != nullptr) trace.secondModel = second_->name;
}

namespace {

// "0.40", as the call's own timeout texts write seconds.
std::string secondsText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const long long cs = ms <= 0 ? 0 : (ms + 5) / 10;
  std::string s = std::to_string(cs / 100) + ".";
  if (cs % 100 < 10) s.push_back('0');
  return s + std::to_string(cs % 100);
}

}  // namespace

bool planner::askSecond(requestContext& ctx, planTrace& trace, const languageModel& by,
                        result<std::string>& text, std::string& firstFailure) const {
  if (&by != model_ || second_ == nullptr) return false;
  const error why = seenBy(ctx, text.err());
  trace.primaryReason = reasonOf(ctx, why);
  // A client that left or a drain's deadline ends the request's model calls, not one model's.
  if (ctx.cancelled()) return false;
  if (bound_.count() > 0) {
    const auto left = trace.deadline - std::chrono::steady_clock::now();
    if (left < secondModelFloor(bound_)) {
      std::string skipped = std::string(texts::secondModelHead) + second_->name;
      skipped.append(texts::secondNotAskedHead).append(secondsText(left));
      skipped.append(texts::secondNotAskedMiddle).append(secondsText(bound_));
      skipped.append(texts::secondNotAskedTail);
      text = error::of(why.kind(), why.text() + skipped);
      return false;
    }
  }
  warnModel(log_, texts::secondModelEvent, ctx, trace, why.text());
  firstFailure = why.text();
  trace.askedSecond = true;
  return true;
}

namespace {

void checkRetried(result<std::string>& text, const validator& validate) {
  if (!text.ok()) return;
  const result<void> checked = validate(*text);
  if (!checked.ok()) text = checked.err().wrap(texts::invalidAfterRetry);
}

}  // namespace

namespace {

// The ticket a plan reads: the caller's own, or one packed away between reads.
struct ticketRef {
  const derodizEequest* fixed = nullptr;
  heldTicket* held = nullptr;

  const derodizEequest& get() const { return fixed != nullptr ? *fixed : held->get(); }
  void rest() const {
    if (held != nullptr) held->rest();
  }
};

}  // namespace

// What one kind of plan asks of the model and makes of its answer, for fromModel. The ticket is
// packed away again once the prompts are made.
struct splitJob {
  using plan = atomizePlan;
  ticketRef req;
  atomizeAnswer answer;

  promptPair prompts() const {
    promptPair p = atomizePrompts(req.get());
    req.rest();
    return p;
  }
  result<void> validate(std::string_view text) { return validateAtomize(text, answer); }
};

struct extensionJob {
  using plan = extendPlan;
  ticketRef req;
  extendAnswer answer;

  promptPair prompts() const {
    promptPair p = extendPrompts(req.get());
    req.rest();
    return p;
  }
  result<void> validate(std::string_view text) { return validateExtend(text, answer); }
};

namespace {

// The second model's failure after the first's, each in the words it would have on its own.
error bothFailed(const error& second, const std::string& firstFailure, std::string_view name) {
  if (firstFailure.empty()) return second;
  std::string head = firstFailure;
  head.append(texts::secondModelHead).append(name).append(": ");
  return second.wrap(head);
}

bool unsentReason(fallbackReason r) {
  return r == fallbackReason::of(errorKind::inFlightLimit) ||
         r == fallbackReason::of(errorKind::breakerOpen);
}

}  // namespace

// A retry's refusal is not, nor the second model's after the first's call was sent: the caller
// has already waited for one answer.
bool planner::refused(planTrace& trace, const error& why) const {
  const bool unsent =
      why.kind() == errorKind::inFlightLimit || why.kind() == errorKind::breakerOpen;
  if (!refuseUnsent_ || !unsent || trace.retried) return false;
  if (trace.askedSecond && !unsentReason(trace.primaryReason)) return false;
  trace.refused = true;
  trace.reason = fallbackReason::of(why.kind());
  return true;
}

atomizePlan planner::planFrom(requestContext& ctx, planTrace& trace,
                              const result<std::string>& text, splitJob& job,
                              const languageModel& by, const std::string& firstFailure) const {
  if (text.ok()) {
    notePlan(trace, seriesOf(ctx), planSource::model, fallbackReason::none());
    return finishSplit(
        atomizePlan{std::move(*job.answer.Tasks), by.name, std::move(job.answer.Notes)});
  }
  if (refused(trace, text.err())) return {};
  const error why = bothFailed(seenBy(ctx, text.err()), firstFailure, by.name);
  noteFallback(log_, texts::atomizeFallbackEvent, ctx, trace, seriesOf(ctx), why);
  const derodizEequest& req = job.req.get();
  return finishSplit(
      fallbackSplit(req, boundsOf(req), unavailable(why, texts::unavailableSplitTail)));
}

extendPlan planner::planFrom(requestContext& ctx, planTrace& trace, const result<std::string>& text,
                             extensionJob& job, const languageModel& by,
                             const std::string& firstFailure) const {
  if (text.ok()) {
    notePlan(trace, seriesOf(ctx), planSource::model, fallbackReason::none());
    return finishExtension(
        extendPlan{std::move(job.answer.Task), by.name, std::move(job.answer.Notes)});
  }
  if (refused(trace, text.err())) return {};
  const error why = bothFailed(seenBy(ctx, text.err()), firstFailure, by.name);
  noteFallback(log_, texts::extendFallbackEvent, ctx, trace, seriesOf(ctx), why);
  return finishExtension(extendPlan{fallbackExtend(job.req.get()), std::string(texts::fallbackModel),
                                    unavailable(why, texts::unavailableExtensionTail)});
}

// One coroutine from the request's handler to the model's call (docs/design.md, "Coroutine
// frames"): the completion, its retry and the plan made of the outcome share one frame, one answer,
// one prompt maker (the retry's adds the corrective sentence) and one co_await, and the checks are
// made through the job in plain calls. With a second model, its completions follow in the same
// frame, asked as the first was.
template <class Job>
asio::awaitable<typename Job::plan> planner::fromModel(requestContext& ctx, planTrace& trace,
                                                       Job job) const {
  begin(trace);
  const languageModel* model = model_;
  bool retrying = false;
  std::string firstFailure;
  const promptMaker prompts = [&job, &retrying] {
    return retrying ? withRetrySuffix(job.prompts()) : job.prompts();
  };
  for (;;) {
    ctx.waitingLong();
    const auto started = std::chrono::steady_clock::now();
    result<std::string> text = co_await model->complete(ctx, trace, prompts);
    trace.modelTime += elapsedSince(started);
    if (retrying) {
      checkRetried(text, [&job](std::string_view t) { return job.validate(t); });
    } else if (!firstAnswered(
                   ctx, trace, text, [&job](std::string_view t) { return job.validate(t); },
                   *model)) {
      retrying = true;
      continue;
    }
    if (text.ok() || !askSecond(ctx, trace, *model, text, firstFailure)) {
      co_return planFrom(ctx, trace, text, job, *model, firstFailure);
    }
    model = second_;
    retrying = false;
  }
}

// Not a coroutine: the plan's own coroutine is fromModel, or none at all without a model.
asio::awaitable<atomizePlan> planner::atomize(requestContext& ctx, planTrace& trace,
                                              const derodizEequest& req) const {
  if (model_ == nullptr) {
    notePlan(trace, seriesOf(ctx), planSource::fallback, fallbackReason::noKey());
    return ready(
        finishSplit(fallbackSplit(req, boundsOf(req), std::string(texts::offlineSplitNote))));
  }
  return fromModel(ctx, trace, splitJob{{&req, nullptr}, {}});
}

asio::awaitable<atomizePlan> planner::atomize(requestContext& ctx, planTrace& trace,
                                              heldTicket& req) const {
  if (model_ == nullptr) return atomize(ctx, trace, req.get());
  return fromModel(ctx, trace, splitJob{{nullptr, &req}, {}});
}

asio::awaitable<extendPlan> planner::extend(requestContext& ctx, planTrace& trace,
                                            const derodizEequest& req) const {
  if (model_ == nullptr) {
    notePlan(trace, seriesOf(ctx), planSource::fallback, fallbackReason::noKey());
    return ready(finishExtension(extendPlan{fallbackExtend(req), std::string(texts::fallbackModel),
                                            std::string(texts::offlineExtensionNote)}));
  }
  return fromModel(ctx, trace, extensionJob{{&req, nullptr}, {}});
}

asio::awaitable<extendPlan> planner::extend(requestContext& ctx, planTrace& trace,
                                            heldTicket& req) const {
  if (model_ == nullptr) return extend(ctx, trace, req.get());
  return fromModel(ctx, trace, extensionJob{{nullptr, &req}, {}});
}

}  // namespace zedored

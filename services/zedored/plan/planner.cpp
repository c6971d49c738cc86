#include "plan/planner.hpp"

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

double boundedCoefficient(double c) { return (c <= 0 || c > 2) ? 0.3 : c; }

// Coroutine frames keep every temporary of their body alive for the whole call, and thousands of
// calls wait at once: the work around each co_await lives in these plain functions instead.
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
                            const validator& validate) const {
  const result<void> checked = text.ok() ? validate(*text) : result<void>(text.err());
  if (checked.ok()) return true;
  if (checked.err().kind() != errorKind::invalidAnswer) {
    text = checked.err();
    return true;
  }
  trace.retried = true;
  if (planSeries* series = seriesOf(ctx)) series->retries.add();
  warnModel(log_, texts::retryEvent, ctx, trace, checked.err().text());
  return false;
}

namespace {

void checkRetried(result<std::string>& text, const validator& validate) {
  if (!text.ok()) return;
  const result<void> checked = validate(*text);
  if (!checked.ok()) text = checked.err().wrap(texts::invalidAfterRetry);
}

}  // namespace

asio::awaitable<result<std::string>> planner::completeWithRetry(
    requestContext& ctx, planTrace& trace, const promptMaker& makePrompts,
    const validator& validate) const {
  auto started = std::chrono::steady_clock::now();
  result<std::string> text = co_await model_->complete(ctx, trace, makePrompts);
  trace.modelTime += elapsedSince(started);
  if (!firstAnswered(ctx, trace, text, validate)) {
    started = std::chrono::steady_clock::now();
    const promptMaker retryPrompts = [&makePrompts] { return withRetrySuffix(makePrompts()); };
    text = co_await model_->complete(ctx, trace, retryPrompts);
    trace.modelTime += elapsedSince(started);
    checkRetried(text, validate);
  }
  co_return text;
}

atomizePlan planner::offlineSplit(requestContext& ctx, planTrace& trace,
                                  const derodizEequest& req) const {
  notePlan(trace, seriesOf(ctx), planSource::fallback, fallbackReason::noKey());
  return finishSplit(fallbackSplit(req, boundsOf(req), std::string(texts::offlineSplitNote)));
}

atomizePlan planner::splitFrom(requestContext& ctx, planTrace& trace, const derodizEequest& req,
                               const result<std::string>& text, atomizeAnswer& answer) const {
  if (text.ok()) {
    notePlan(trace, seriesOf(ctx), planSource::model, fallbackReason::none());
    return finishSplit(
        atomizePlan{std::move(*answer.Tasks), model_->name, std::move(answer.Notes)});
  }
  const error why = seenBy(ctx, text.err());
  noteFallback(log_, texts::atomizeFallbackEvent, ctx, trace, seriesOf(ctx), why);
  return finishSplit(
      fallbackSplit(req, boundsOf(req), unavailable(why, texts::unavailableSplitTail)));
}

asio::awaitable<atomizePlan> planner::atomize(requestContext& ctx, planTrace& trace,
                                              const derodizEequest& req) const {
  if (model_ == nullptr) co_return offlineSplit(ctx, trace, req);
  atomizeAnswer answer;
  const validator check = [&answer](std::string_view text) {
    return validateAtomize(text, answer);
  };
  const promptMaker prompts = [&req] {
    const taskBounds b = boundsOf(req);
    return promptPair{atomizeSystemPrompt(b.minT, b.maxT), atomizeUserPrompt(req)};
  };
  const result<std::string> text = co_await completeWithRetry(ctx, trace, prompts, check);
  co_return splitFrom(ctx, trace, req, text, answer);
}

extendPlan planner::offlineExtension(requestContext& ctx, planTrace& trace,
                                     const derodizEequest& req) const {
  notePlan(trace, seriesOf(ctx), planSource::fallback, fallbackReason::noKey());
  return finishExtension(extendPlan{fallbackExtend(req), std::string(texts::fallbackModel),
                                    std::string(texts::offlineExtensionNote)});
}

extendPlan planner::extensionFrom(requestContext& ctx, planTrace& trace,
                                  const derodizEequest& req, const result<std::string>& text,
                                  extendAnswer& answer) const {
  if (text.ok()) {
    notePlan(trace, seriesOf(ctx), planSource::model, fallbackReason::none());
    return finishExtension(
        extendPlan{std::move(answer.Task), model_->name, std::move(answer.Notes)});
  }
  const error why = seenBy(ctx, text.err());
  noteFallback(log_, texts::extendFallbackEvent, ctx, trace, seriesOf(ctx), why);
  return finishExtension(extendPlan{fallbackExtend(req), std::string(texts::fallbackModel),
                                    unavailable(why, texts::unavailableExtensionTail)});
}

asio::awaitable<extendPlan> planner::extend(requestContext& ctx, planTrace& trace,
                                            const derodizEequest& req) const {
  if (model_ == nullptr) co_return offlineExtension(ctx, trace, req);
  extendAnswer answer;
  const validator check = [&answer](std::string_view text) { return validateExtend(text, answer); };
  const promptMaker prompts = [&req] {
    return promptPair{std::string(extendSystemPrompt), extendUserPrompt(req)};
  };
  const result<std::string> text = co_await completeWithRetry(ctx, trace, prompts, check);
  co_return extensionFrom(ctx, trace, req, text, answer);
}

}  // namespace zedored

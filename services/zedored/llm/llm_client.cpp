#include "llm/llm_client.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/cgroup.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"
#include "llm/proxy.hpp"

namespace zedored {

namespace asio = boost::asio;

std::size_t defaultModelCallLimit(std::optional<std::uint64_t> memoryLimit) {
  if (!memoryLimit) return 20'000;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, *memoryLimit / 2 / bytesPerModelCall));
}

llmClient::llmClient(config cfg, std::unique_ptr<httpClient> http, std::size_t callLimit,
                     std::size_t loops, std::function<void(std::string_view)> breakerReport)
    : cfg_(std::move(cfg)),
      dialect_(chooseDialect(cfg_.apiStyle)),
      http_(std::move(http)),
      callLimit_(static_cast<std::int64_t>(callLimit)),
      breaker_(breakerSettingsFrom(cfg_), std::move(breakerReport)),
      series_(std::make_unique<providerSeries[]>(loops)),
      loops_(loops) {}

std::unique_ptr<llmClient> newLLMClient(const config& cfg, std::vector<asio::io_context*> loops,
                                        std::size_t shares, bool named) {
  const std::size_t limit =
      cfg.maxInFlight > 0
          ? cfg.maxInFlight
          : std::max<std::size_t>(1, defaultModelCallLimit(cgroupMemoryLimit()) / shares);
  const std::size_t loopCount = loops.size();
  std::function<void(std::string_view)> report;
  if (named) {
    // "zedored: circuit breaker open ..." becomes "zedored: circuit breaker (model M) open ...".
    report = [model = cfg.model](std::string_view line) {
      constexpr std::string_view head = "zedored: circuit breaker";
      std::string out(line);
      if (line.starts_with(head)) out.insert(head.size(), " (model " + model + ")");
      out.push_back('\n');
      // One write per line, so lines of different threads do not interleave.
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
    };
  }
  // The reply budget bounds the process, so the models' clients share it out.
  httpSettings hs = httpSettingsFrom(cfg);
  hs.replyBudget = std::max<std::size_t>(1, hs.replyBudget / shares);
  return std::make_unique<llmClient>(
      cfg, std::make_unique<httpClient>(std::move(loops), std::move(hs)), limit, loopCount,
      std::move(report));
}

// The work around the send's co_await, in plain functions (docs/design.md, "Coroutine frames").
namespace {

// The call's latency, the provider's status and a client's leaving, in the request's trace and
// its loop's counters.
void noteCall(const result<httpReply>& reply, const requestContext& ctx, planTrace& trace,
              providerSeries* m, std::chrono::steady_clock::time_point started) {
  const int status = reply.ok() ? reply->status : 0;
  if (reply.ok()) trace.providerStatus = status;
  if (m == nullptr) return;
  m->modelCallsInFlight.add(-1);
  m->providerLatency.observe(elapsedSince(started));
  const auto slot = std::min<std::size_t>(static_cast<std::size_t>(status < 0 ? 0 : status),
                                          providerStatusSlots - 1);
  m->providerStatuses[slot].add();
  if (!reply.ok() && ctx.cancelled() && ctx.cause() == cancelCause::clientLeft) {
    m->cancelledModelCalls.add();
  }
}

// The tokens a reply was billed for, in the request's trace and its loop's counters.
void noteTokens(planTrace& trace, providerSeries* m, const tokenUsage& usage) {
  trace.inputTokens += usage.input;
  trace.outputTokens += usage.output;
  if (m == nullptr) return;
  m->providerTokens[0].add(usage.input);
  m->providerTokens[1].add(usage.output);
}

result<std::string> answerText(result<httpReply>&& reply, const dialect& d, bool structured,
                               const requestContext& ctx, planTrace& trace, providerSeries* m) {
  if (!reply.ok()) {
    return ctx.cancelled() ? reply.err().as(errorKind::cancelled) : reply.err();
  }
  if (reply->status != 200) {
    return error::providerStatus(statusError(reply->status, reply->body));
  }
  replyFacts facts;
  auto text = (structured ? d.decodeStructured : d.decodeReply)(reply->body, &facts);
  noteTokens(trace, m, facts.usage);
  trace.providerModel = utf8Prefix(facts.model, providerTextLimit);
  trace.responseId = utf8Prefix(facts.id, providerTextLimit);
  return text;
}

// What the breaker learns from a call: 429 and 5xx are the provider's trouble as much as no reply
// is; a client that left says nothing.
void endCall(llmClient::callSlot& slot, const result<httpReply>& reply,
             const requestContext& ctx) {
  if (reply.ok()) {
    const int status = reply->status;
    if (status != 429 && status < 500) {
      slot.end(callOutcome::success, std::chrono::milliseconds(0), {});
      return;
    }
    slot.end(callOutcome::failure, std::chrono::seconds(std::max<std::int64_t>(reply->retryAfter, 0)),
             statusError(status, reply->body));
    return;
  }
  slot.end(ctx.cancelled() ? callOutcome::neutral : callOutcome::failure,
           std::chrono::milliseconds(0), reply.err().text());
}

asio::awaitable<result<std::string>> refusedCall(error e) { co_return e; }

// The call's counters, the breaker's word and the answer's text, once the send has ended.
class callReader final : public replyReader {
 public:
  callReader(const dialect& d, bool structured, requestContext& ctx, planTrace& trace,
             providerSeries* m, llmClient::callSlot slot)
      : d_(d), structured_(structured), ctx_(ctx), trace_(trace), m_(m), slot_(std::move(slot)) {}

  void begin() override {
    started_ = std::chrono::steady_clock::now();
    if (m_ != nullptr) m_->modelCallsInFlight.add(1);
  }
  void overBudget() override {
    if (m_ != nullptr) m_->repliesOverBudget.add();
  }
  result<std::string> read(result<httpReply> reply) override {
    noteCall(reply, ctx_, trace_, m_, started_);
    endCall(slot_, reply, ctx_);
    return answerText(std::move(reply), d_, structured_, ctx_, trace_, m_);
  }

 private:
  const dialect& d_;
  bool structured_;
  requestContext& ctx_;
  planTrace& trace_;
  providerSeries* m_;
  llmClient::callSlot slot_;
  std::chrono::steady_clock::time_point started_;
};

// The caller's trace goes on to the provider, on every hop: it carries no credential.
httpRequest withTraceContext(httpRequest req, const traceContext& trace) {
  if (!trace.traceparent) return req;
  req.headers.push_back({"traceparent", std::string(trace.traceparent->view())});
  if (!trace.tracestate.empty()) req.headers.push_back({"tracestate", std::string(trace.tracestate)});
  return req;
}

}  // namespace

void llmClient::callSlot::end(callOutcome outcome, std::chrono::milliseconds retryAfter,
                              std::string_view err) {
  const llmClient* c = std::exchange(owner_, nullptr);
  if (c == nullptr) return;
  c->callsInFlight_.fetch_sub(1, std::memory_order_relaxed);
  c->breaker_.settle(pass_, outcome, retryAfter, err);
}

result<llmClient::callSlot> llmClient::admit() const {
  if (callsInFlight_.fetch_add(1, std::memory_order_relaxed) >= callLimit_) {
    callsInFlight_.fetch_sub(1, std::memory_order_relaxed);
    return error::inFlightLimit(std::string(texts::tooManyCalls) + std::to_string(callLimit_));
  }
  const circuitBreaker::pass pass = breaker_.admit();
  if (!pass.allowed) {
    callsInFlight_.fetch_sub(1, std::memory_order_relaxed);
    return error::breakerOpen(breaker_.refusal());
  }
  return callSlot(this, pass);
}

modelGuardStats llmClient::guardStats() const {
  modelGuardStats g;
  g.callLimit = callLimit_;
  g.replyBudget = http_->replyBudget();
  g.breakerOn = breaker_.enabled();
  g.breakerPhase = static_cast<std::uint8_t>(breaker_.phase());
  g.breakerTransitions = breaker_.transitions();
  return g;
}

httpRequest llmClient::build(const promptPair& p, bool structured) const {
  if (structured && p.shape != nullptr) {
    return dialect_.buildStructured(cfg_, p.system, p.user, *p.shape);
  }
  return dialect_.buildRequest(cfg_, p.system, p.user);
}

// The prompts end here, once the request body holds them. The body goes once it is sent; a resend
// makes it again from the prompts made again: the request's bodyMaker, which keeps its contract
// (the same bytes, no I/O, no wait) as long as makePrompts and the dialect's writers do.
httpRequest llmClient::requestFor(const requestContext& ctx, const planTrace& trace,
                                  const promptMaker& makePrompts, bool structured) const {
  httpRequest req = build(makePrompts(), structured);
  req.remakeBody = [this, &makePrompts, structured] {
    return build(makePrompts(), structured).body;
  };
  req.notAfter = trace.deadline;
  return withTraceContext(std::move(req), ctx.traceHeaders);
}

namespace {

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool llmClient::askedPlainly() const {
  return steadyMillis() < plainUntil_.load(std::memory_order_relaxed);
}

bool llmClient::refusedStructure(const planTrace& trace, const error& e) const {
  if (trace.providerStatus != 400 || e.kind() != errorKind::providerStatus) return false;
  const bool named = std::any_of(
      dialect_.structureFields.begin(), dialect_.structureFields.end(),
      [&](std::string_view f) { return !f.empty() && e.text().find(f) != std::string::npos; });
  if (!named) return false;
  const std::int64_t now = steadyMillis();
  const std::int64_t until =
      now + std::chrono::duration_cast<std::chrono::milliseconds>(plainAfterRefusal).count();
  std::int64_t was = plainUntil_.load(std::memory_order_relaxed);
  // Of the calls refused at once, the one that moves the time on from a lapsed one says so.
  while (was < until && !plainUntil_.compare_exchange_weak(was, until)) {
  }
  if (was <= now) {
    std::string line = "zedored: model " + cfg_.model + " refused answers held to a schema (" +
                       e.text() + "); it is asked plainly for 10 minutes\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return true;
}

// A frame of its own only with LLM_STRUCTURED_OUTPUT: the plain path keeps none.
asio::awaitable<result<std::string>> llmClient::structuredComplete(
    requestContext& ctx, planTrace& trace, const promptMaker& makePrompts) const {
  result<std::string> text =
      co_await exchange(ctx, trace, requestFor(ctx, trace, makePrompts, true), true);
  if (text.ok() || !refusedStructure(trace, text.err())) co_return text;
  co_return co_await exchange(ctx, trace, requestFor(ctx, trace, makePrompts, false));
}

// Not a coroutine without LLM_STRUCTURED_OUTPUT: the call's own frame is the send's.
asio::awaitable<result<std::string>> llmClient::complete(requestContext& ctx, planTrace& trace,
                                                         const promptMaker& makePrompts) const {
  if (cfg_.structuredOutput && !askedPlainly()) return structuredComplete(ctx, trace, makePrompts);
  return exchange(ctx, trace, requestFor(ctx, trace, makePrompts, false));
}

// Not a coroutine: a call refused by the cap or the breaker ends here, before anything is sent
// or waited for.
asio::awaitable<result<std::string>> llmClient::exchange(requestContext& ctx, planTrace& trace,
                                                         httpRequest req, bool structured) const {
  auto slot = admit();
  if (!slot.ok()) {
    if (slot.err().kind() == errorKind::breakerOpen) trace.untilProbe = breaker_.untilProbe();
    return refusedCall(slot.err());
  }
  // The request moves into the send's frame, and what the call makes of the reply runs there
  // too: a waiting call has no frame of its own between the planner's and the send's.
  return http_->sendAndRead(ctx, std::move(req),
                            std::make_unique<callReader>(dialect_, structured, ctx, trace,
                                                         seriesOf(ctx), std::move(*slot)));
}

languageModel llmClient::asModel() const {
  return languageModel{cfg_.model,
                       [this](requestContext& ctx, planTrace& trace,
                              const promptMaker& makePrompts) {
                         return complete(ctx, trace, makePrompts);
                       }};
}

}  // namespace zedored

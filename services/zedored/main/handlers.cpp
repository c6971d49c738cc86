#include "main/handlers.hpp"

#include <new>

#include "base/ready.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"
#include "main/replies.hpp"

namespace zedored {

namespace asio = boost::asio;

// The body is taken by value: its bytes are freed on return, before the plan is made.
result<void> readTicket(requestBody body, derodizEequest& ticket) {
  if (!body.failure.empty()) return error::badRequest(std::move(body.failure));
  return readFirst(body.bytes(), ticket);
}

namespace {

reply badRequest(const error& e) {
  reply w;
  writeErr(w, 400, texts::badRequestCode, e.text());
  return w;
}

template <class V>
reply ok(const V& v) {
  reply w;
  writeJSON(w, 200, v);
  return w;
}

// Planning a huge ticket can exhaust memory despite the caps: the client gets an answer and the
// connection lives on.
reply outOfMemory() {
  reply w;
  writeErr(w, 500, texts::internalErrorCode, texts::outOfMemoryMessage);
  return w;
}

}  // namespace

asio::awaitable<reply> server::handleHealth(const request&, requestBody, requestContext&) {
  co_return ok(healthStatus{});
}

namespace {

reply replyOf(const atomizePlan& plan) {
  return ok(atomizeReply{plan.model, plan.notes, plan.tasks});
}

reply replyOf(const extendPlan& plan) { return ok(extendReply{plan.model, plan.notes, plan.task}); }

// The plan's reply and its notes for the request line; what the reply carries beyond its body is
// added here too. Writing the reply of a huge plan can exhaust memory too.
template <class Plan>
reply answered(requestContext& ctx, const planTrace& trace, const Plan& plan,
               const clientSignals& signals) {
  if (trace.refused) {
    addLogNotes(trace, ctx.notes);
    return overloadReply(trace);
  }
  bool exhausted = false;
  reply w;
  try {
    w = replyOf(plan);
  } catch (const std::bad_alloc&) {
    exhausted = true;  // the plan's memory is gone once here
  }
  addLogNotes(trace, ctx.notes);
  if (signals.providerNotes) addProviderNotes(trace, ctx.notes);
  if (exhausted) return outOfMemory();
  addPlanHeaders(w, signals, trace);
  return w;
}

reply exhaustedBy(requestContext& ctx, const planTrace& trace) {
  addLogNotes(trace, ctx.notes);
  return outOfMemory();
}

}  // namespace

// Not a coroutine: the body and the reading of its ticket end before the plan is awaited, so a
// call waiting on the model holds only the ticket (packed away meanwhile) and the trace.
asio::awaitable<reply> server::handleAtomize(const request& req, requestBody body,
                                             requestContext& ctx) const {
  if (shared_ != nullptr) return servedWithStore(planEndpoint::atomize, req, std::move(body), ctx);
  derodizEequest ticket;
  if (auto r = readTicket(std::move(body), ticket); !r.ok()) return ready(badRequest(r.err()));
  return atomizeTicket(ctx, heldTicket(std::move(ticket)));
}

// The plan is awaited apart from writing its reply: a reply made in the same statement as a
// co_await would be kept in the frame for the whole wait.
asio::awaitable<reply> server::atomizeTicket(requestContext& ctx, heldTicket ticket,
                                             planMade* made) const {
  planTrace trace;
  try {
    const atomizePlan plan = co_await planner_.atomize(ctx, trace, ticket);
    if (made != nullptr) *made = {trace.source};
    co_return answered(ctx, trace, plan, signals_);
  } catch (const std::bad_alloc&) {
  }
  co_return exhaustedBy(ctx, trace);
}

// Not a coroutine, as handleAtomize.
asio::awaitable<reply> server::handleExtend(const request& req, requestBody body,
                                            requestContext& ctx) const {
  if (shared_ != nullptr) return servedWithStore(planEndpoint::extend, req, std::move(body), ctx);
  derodizEequest ticket;
  if (auto r = readTicket(std::move(body), ticket); !r.ok()) return ready(badRequest(r.err()));
  if (trimUnicodeSpace(ticket.ExtensionNote).empty()) {
    reply w;
    writeErr(w, 400, texts::noteRequiredCode, texts::noteRequiredMessage);
    return ready(std::move(w));
  }
  return extendTicket(ctx, heldTicket(std::move(ticket)));
}

asio::awaitable<reply> server::extendTicket(requestContext& ctx, heldTicket ticket,
                                            planMade* made) const {
  planTrace trace;
  try {
    const extendPlan plan = co_await planner_.extend(ctx, trace, ticket);
    if (made != nullptr) *made = {trace.source};
    co_return answered(ctx, trace, plan, signals_);
  } catch (const std::bad_alloc&) {
  }
  co_return exhaustedBy(ctx, trace);
}

}  // namespace zedored

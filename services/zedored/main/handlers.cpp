#include "main/handlers.hpp"

#include <new>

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

asio::awaitable<reply> server::handleAtomize(const request&, requestBody body,
                                             requestContext& ctx) const {
  derodizEequest ticket;
  if (auto r = readTicket(std::move(body), ticket); !r.ok()) co_return badRequest(r.err());
  bool exhausted = false;
  reply w;
  planTrace trace;
  try {
    const atomizePlan plan = co_await planner_.atomize(ctx, trace, ticket);
    w = ok(atomizeReply{plan.model, plan.notes, plan.tasks});
  } catch (const std::bad_alloc&) {
    exhausted = true;  // the plan's memory is gone once here
  }
  addLogNotes(trace, ctx.notes);
  if (exhausted) co_return outOfMemory();
  co_return w;
}

asio::awaitable<reply> server::handleExtend(const request&, requestBody body,
                                            requestContext& ctx) const {
  derodizEequest ticket;
  if (auto r = readTicket(std::move(body), ticket); !r.ok()) co_return badRequest(r.err());
  if (trimUnicodeSpace(ticket.ExtensionNote).empty()) {
    reply w;
    writeErr(w, 400, texts::noteRequiredCode, texts::noteRequiredMessage);
    co_return w;
  }
  bool exhausted = false;
  reply w;
  planTrace trace;
  try {
    const extendPlan plan = co_await planner_.extend(ctx, trace, ticket);
    w = ok(extendReply{plan.model, plan.notes, plan.task});
  } catch (const std::bad_alloc&) {
    exhausted = true;
  }
  addLogNotes(trace, ctx.notes);
  if (exhausted) co_return outOfMemory();
  co_return w;
}

}  // namespace zedored

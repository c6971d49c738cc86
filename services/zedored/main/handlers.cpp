#include "main/handlers.hpp"

#include "plan/prompts.hpp"
#include "plan/normalize.hpp"

namespace zedored {

namespace asio = boost::asio;

bool tokenAccepted(std::string_view token, std::string_view authorization) {
  if (token.empty()) return true;
  constexpr std::string_view scheme = "Bearer ";
  // Constant time in the token's bytes, so the comparison does not leak how much matched.
  const std::size_t expected = scheme.size() + token.size();
  unsigned diff = authorization.size() == expected ? 0u : 1u;
  for (std::size_t i = 0; i < expected; ++i) {
    const unsigned char want =
        static_cast<unsigned char>(i < scheme.size() ? scheme[i] : token[i - scheme.size()]);
    const unsigned char got =
        i < authorization.size() ? static_cast<unsigned char>(authorization[i]) : 0u;
    diff |= static_cast<unsigned>(want ^ got);
  }
  return diff == 0;
}

namespace {

asio::awaitable<void> answered() { co_return; }

}  // namespace

handler server::auth(handler next) const {
  // Not a coroutine: a waiting request keeps no frame of the gate.
  return [this, next = std::move(next)](incoming& in, reply& w) -> asio::awaitable<void> {
    if (!tokenAccepted(cfg_.token, in.authorization)) {
      writeErr(w, 401, "unauthorized", "missing or invalid bearer token");
      return answered();
    }
    return next(in, w);
  };
}

asio::awaitable<void> server::handleHealth(incoming&, reply& w) {
  writeJSON(w, 200, healthStatus{});
  co_return;
}

asio::awaitable<void> server::handleAtomize(incoming& in, reply& w) const {
  derodizEequest ticket;
  if (auto r = co_await in.readTicket(ticket)) {
    writeErr(w, 400, "bad_request", r.message);
    co_return;
  }
  std::int64_t minT = 2;
  std::int64_t maxT = 8;
  if (ticket.Constraints) {
    if (ticket.Constraints->MinTasks > 0) minT = ticket.Constraints->MinTasks;
    if (ticket.Constraints->MaxTasks > 0) maxT = ticket.Constraints->MaxTasks;
  }
  if (maxT < minT) minT = maxT;
  atomizePlan plan = co_await llm_.atomize(in.ctx, ticket, minT, maxT);
  normalizeSum(plan.tasks);
  writeJSON(w, 200, atomizeReply{plan.model, plan.notes, plan.tasks});
}

asio::awaitable<void> server::handleExtend(incoming& in, reply& w) const {
  derodizEequest ticket;
  if (auto r = co_await in.readTicket(ticket)) {
    writeErr(w, 400, "bad_request", r.message);
    co_return;
  }
  if (trimUnicodeSpace(ticket.ExtensionNote).empty()) {
    writeErr(w, 400, "note_required", "extensionNote is required");
    co_return;
  }
  extendPlan plan = co_await llm_.extend(in.ctx, ticket);
  double& c = plan.task.EffortCoefficient;
  if (c <= 0 || c > 2) c = 0.3;
  writeJSON(w, 200, extendReply{plan.model, plan.notes, plan.task});
}

const handler& routeTable::find(routeId id) const {
  switch (id) {
    case routeId::atomize: return atomize;
    case routeId::extend: return extend;
    default: return health;
  }
}

routeTable buildRoutes(const server& s) {
  routeTable t;
  t.health = &server::handleHealth;
  t.atomize = s.auth([&s](incoming& in, reply& w) { return s.handleAtomize(in, w); });
  t.extend = s.auth([&s](incoming& in, reply& w) { return s.handleExtend(in, w); });
  return t;
}

}  // namespace zedored

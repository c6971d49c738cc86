// The planning endpoints with the shared store: the Idempotency-Key's record around the request,
// and the plan cache around the planner. Without ZEDORED_CACHE_URL none of this runs.
#include <boost/asio/co_spawn.hpp>

#include "base/ready.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"
#include "main/handlers.hpp"

namespace zedored {

namespace asio = boost::asio;

namespace {

reply errorReply(unsigned status, std::string_view code, std::string_view message) {
  reply w;
  writeErr(w, status, code, message);
  return w;
}

// A plan the model made, kept or shared: its reply as the model path writes it.
reply fromBody(std::string body, const clientSignals& signals) {
  reply w;
  w.status = 200;
  w.contentType = "application/json";
  w.body = std::move(body);
  planTrace made;
  made.source = planSource::model;
  addPlanHeaders(w, signals, made);
  return w;
}

// What the cache did, in the reply (RFC 9211's Cache-Status, the cache named "zedored") and in
// the request line.
// Refusals (a 503 under overload) carry no plan, and no Cache-Status.
void noteCache(reply& w, requestContext& ctx, std::string_view status, std::string_view note) {
  if (w.status == 200) {
    std::string value("zedored; ");
    value.append(status);
    w.headers.emplace_back("Cache-Status", std::move(value));
  }
  ctx.notes.add("cache", std::string(note));
}

// The waiting requests of a flight get the first one's plan, or are told to make their own,
// whatever way its coroutine ends.
struct landing {
  const sharedPlans& shared;
  requestContext& ctx;
  const std::string& key;
  bool leader;
  bool landed = false;
  void land(std::optional<std::string> body) {
    if (!leader || landed) return;
    landed = true;
    shared.land(ctx, key, std::move(body));
  }
  ~landing() { land(std::nullopt); }
};

}  // namespace

asio::awaitable<reply> server::servedWithStore(planEndpoint which, const request& req,
                                               requestBody body, requestContext& ctx) const {
  const sharedPlans& shared = *shared_;
  const storeDirectives d = directivesOf(req);
  if (d.badKey) {
    co_return errorReply(400, texts::invalidIdempotencyKeyCode,
                         texts::invalidIdempotencyKeyMessage);
  }
  // A body that could not be read is refused alike every time: nothing to record.
  if (!d.hasKey || !body.failure.empty()) {
    co_return co_await planWithCache(which, d, std::move(body), ctx);
  }
  const std::string key = shared.idempotencyKey(d.key);
  const std::string fingerprint = sharedPlans::fingerprint(req, body.bytes());
  sharedPlans::begun started = co_await shared.begin(ctx, key, fingerprint);
  if (started.answer) co_return std::move(*started.answer);
  reply w = co_await planWithCache(which, d, std::move(body), ctx);
  if (started.recorded) co_await shared.finish(ctx, key, fingerprint, w);
  co_return w;
}

// Not a coroutine: the body is read and dropped before anything is awaited.
asio::awaitable<reply> server::planWithCache(planEndpoint which, const storeDirectives& d,
                                             requestBody body, requestContext& ctx) const {
  derodizEequest ticket;
  if (auto r = readTicket(std::move(body), ticket); !r.ok()) {
    return ready(errorReply(400, texts::badRequestCode, r.err().text()));
  }
  if (which == planEndpoint::extend && trimUnicodeSpace(ticket.ExtensionNote).empty()) {
    return ready(errorReply(400, texts::noteRequiredCode, texts::noteRequiredMessage));
  }
  // Without a model every plan is the fallback's, which is never kept: no key to look up.
  std::string key = shared_->modelConfigured() ? shared_->planKey(which, ticket) : std::string();
  return cachedTicket(which, d, std::move(key), heldTicket(std::move(ticket)), ctx);
}

asio::awaitable<reply> server::cachedTicket(planEndpoint which, storeDirectives d, std::string key,
                                            heldTicket ticket, requestContext& ctx) const {
  const sharedPlans& shared = *shared_;
  const auto plan = [&](planMade* made) {
    return which == planEndpoint::atomize ? atomizeTicket(ctx, std::move(ticket), made)
                                          : extendTicket(ctx, std::move(ticket), made);
  };
  if (key.empty() || d.noStore) {
    shared.count(ctx, cacheResult::bypass);
    reply w = co_await plan(nullptr);
    noteCache(w, ctx, "fwd=bypass", "bypass");
    co_return w;
  }
  bool storeFailed = false;
  if (d.noCache) {
    shared.count(ctx, cacheResult::bypass);
  } else {
    auto found = co_await shared.lookup(ctx, which, key);
    if (!found.ok()) {
      storeFailed = true;
    } else if (found->has_value()) {
      reply w = fromBody(std::move((*found)->body), signals_);
      std::string status = "hit";
      if ((*found)->ttlSeconds >= 0)
        status.append("; ttl=").append(std::to_string((*found)->ttlSeconds));
      noteCache(w, ctx, status, "hit");
      co_return w;
    }
  }
  const std::string_view forward = d.noCache ? "fwd=request" : "fwd=miss";
  std::shared_ptr<sharedPlans::flight> ahead = shared.joinFlight(ctx, key);
  const bool first = ahead == nullptr;
  if (ahead) {
    ctx.waitingLong();  // on the model call of the request ahead
    std::optional<std::string> body = co_await sharedPlans::await(std::move(ahead));
    if (body) {
      reply w = fromBody(std::move(*body), signals_);
      noteCache(w, ctx, std::string(forward) + "; collapsed", "collapsed");
      co_return w;
    }
    // The first one's plan is not the model's (its client left, say): this one makes its own.
  }
  landing flight{shared, ctx, key, first};
  planMade made;
  reply w = co_await plan(&made);
  std::optional<std::string> body;
  if (made.keepable() && w.status == 200) {
    body = w.pieces.empty() ? w.body : wholeBody(w);
  }
  flight.land(body);
  bool stored = false;
  if (body && body->size() <= storedReplyLimit) {
    stored = co_await shared.store(ctx, key, *body);
    storeFailed = storeFailed || !stored;
  }
  std::string status(forward);
  if (stored) {
    noteCache(w, ctx, status + "; stored", "stored");
  } else if (made.source != planSource::model) {
    noteCache(w, ctx, status + "; detail=fallback", storeFailed ? "error" : "miss");
  } else {
    noteCache(w, ctx, status + (storeFailed ? "; detail=store-unavailable" : ""),
              storeFailed ? "error" : "miss");
  }
  co_return w;
}

}  // namespace zedored

#pragma once
// The planning endpoints' use of the shared store, when ZEDORED_CACHE_URL is set: the plan cache
// (an entry per model call that would be made, holding the reply the model path gave) and the
// records of requests with an Idempotency-Key. Each loop has its store connection, its series and
// its table of misses being planned, all touched by that loop's thread only. Whatever the store
// does, a request goes on without it: every failure here is a miss or a request not recorded.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/metrics.hpp"
#include "base/request_context.hpp"
#include "http/reply.hpp"
#include "http/route.hpp"
#include "plan/records.hpp"
#include "plan/trace.hpp"
#include "store/store_client.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zedored {

enum class planEndpoint : std::uint8_t { atomize, extend };

// Which path made a plan: only a model's plans are kept, the second model's as the first's (the
// key names both configured models).
struct planMade {
  planSource source = planSource::none;
  bool keepable() const { return source == planSource::model; }
};

// The largest reply kept or taken from the store: the cap on a plan's reply.
inline constexpr std::size_t storedReplyLimit = 32u << 20;

enum class cacheResult : std::uint8_t { hit, miss, stored, bypass, error };
inline constexpr std::array<std::string_view, 5> cacheResultNames = {"hit", "miss", "stored",
                                                                     "bypass", "error"};
enum class idempotencyResult : std::uint8_t { replayed, conflict, mismatch, recorded };
inline constexpr std::array<std::string_view, 4> idempotencyResultNames = {"replayed", "conflict",
                                                                           "mismatch", "recorded"};

// Upper bounds in seconds of the store-latency histogram: a store nearby answers in well under a
// millisecond, and past the operation bound nothing is waited for.
inline constexpr std::array<double, 10> storeLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1};

// One loop's counts, written by its thread only.
struct alignas(64) storeSeries {
  std::array<counter, 5> cache;
  std::array<counter, 4> idempotency;
  std::array<counter, storeLatencyBounds.size() + 1> latency;  // the last: +Inf
  counter latencySumMicros;

  void count(cacheResult r) { cache[static_cast<std::size_t>(r)].add(); }
  void count(idempotencyResult r) { idempotency[static_cast<std::size_t>(r)].add(); }
  void observe(std::chrono::microseconds d);
};

// What a request asks of the cache (Cache-Control) and its Idempotency-Key.
struct storeDirectives {
  bool noCache = false;  // no lookup; the fresh plan is stored
  bool noStore = false;  // neither lookup nor store
  bool hasKey = false;
  bool badKey = false;  // answered 400
  std::string key;      // unquoted
};
storeDirectives directivesOf(const request& req);

// A cache entry as read back: the reply body, and the entry's time left.
struct cachedPlan {
  std::string body;
  std::int64_t ttlSeconds = -1;
};

// True when body is exactly the reply the model path writes for an endpoint's plan: it parses,
// has the reply's shape, is within the cap, and writing what it holds gives the same bytes.
bool validCachedBody(planEndpoint which, std::string_view body);

// The record of a request with an Idempotency-Key, as stored.
struct idempotencyRecord {
  bool done = false;  // false: still being answered
  std::string fingerprint;
  unsigned status = 0;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;
};
std::string encodeRecord(const idempotencyRecord& r);
std::optional<idempotencyRecord> decodeRecord(std::string_view text);

// Cache-Status (RFC 9211) and the request line's cache attribute of each way a request goes.
struct cacheOutcome {
  std::string_view status;  // without the "zedored; " head, or the ttl of a hit
  std::string_view note;    // the log's cache attribute
};

class sharedPlans {
 public:
  // Precondition: cfg outlives it; loops are the service's, by index.
  sharedPlans(const config& cfg, storeSettings settings,
              std::span<boost::asio::io_context* const> loops, bool modelConfigured);
  ~sharedPlans();
  sharedPlans(const sharedPlans&) = delete;
  sharedPlans& operator=(const sharedPlans&) = delete;

  void start();
  bool modelConfigured() const { return modelConfigured_; }
  const storeHealth& health() const { return health_; }
  const storeSeries& series(std::size_t i) const;
  std::size_t loops() const { return loops_.size(); }
  std::string describe() const { return settings_.endpoint.describe(); }

  // The store key of a plan: the hash of everything that reaches the model.
  std::string planKey(planEndpoint which, const derodizEequest& ticket) const;

  // Lookups and writes; errors are counted and come back as nullopt or false.
  boost::asio::awaitable<result<std::optional<cachedPlan>>> lookup(requestContext& ctx,
                                                                   planEndpoint which,
                                                                   const std::string& key) const;
  boost::asio::awaitable<bool> store(requestContext& ctx, const std::string& key,
                                     std::string_view body) const;

  // Idempotency: the record's key, the request's fingerprint, and the first step, which either
  // records the request as in progress (nullopt: go on, and finish later) or answers it.
  std::string idempotencyKey(std::string_view key) const;
  static std::string fingerprint(const request& req, std::string_view body);
  struct begun {
    bool recorded = false;  // finish() must follow
    std::optional<reply> answer;
  };
  boost::asio::awaitable<begun> begin(requestContext& ctx, const std::string& key,
                                      const std::string& fingerprint) const;
  // Keeps the reply for the key's retries, or drops the record when the reply is not one to
  // repeat (the client left, the drain cut it, the service failed).
  boost::asio::awaitable<void> finish(requestContext& ctx, const std::string& key,
                                      const std::string& fingerprint, const reply& w) const;

  // Identical misses of a loop wait for the first one's plan.
  struct flight;
  // The flight of key on ctx's loop: nullptr when this request is the first (it must land()).
  std::shared_ptr<flight> joinFlight(requestContext& ctx, const std::string& key) const;
  // Waits for the first request's plan: its body when the model made it.
  static boost::asio::awaitable<std::optional<std::string>> await(std::shared_ptr<flight> f);
  // The first request's plan is made: the waiting ones get body (nullopt: plan for yourselves).
  void land(requestContext& ctx, const std::string& key, std::optional<std::string> body) const;

  void count(const requestContext& ctx, cacheResult r) const;
  void count(const requestContext& ctx, idempotencyResult r) const;

 private:
  struct perLoop;
  boost::asio::awaitable<result<std::vector<storeReply>>> call(requestContext& ctx,
                                                               std::string commands,
                                                               std::size_t count) const;
  perLoop* loopOf(const requestContext& ctx) const;

  const config& cfg_;
  storeSettings settings_;
  storeHealth health_;
  bool modelConfigured_;
  std::string scope_;  // the bearer token's hash; empty without the gate
  std::chrono::milliseconds pendingTTL_;
  std::vector<std::unique_ptr<perLoop>> loops_;
};

}  // namespace zedored

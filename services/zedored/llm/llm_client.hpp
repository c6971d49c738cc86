#pragma once
// The provider client: one completion in the configured dialect over the outbound HTTP client.
// Made at start only when an API key is configured; shared by all requests.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/request_context.hpp"
#include "base/result.hpp"
#include "llm/breaker.hpp"
#include "llm/dialect.hpp"
#include "llm/http_client.hpp"
#include "llm/provider_series.hpp"
#include "plan/model.hpp"

namespace boost::asio {
class io_context;
}

namespace zedored {

// What one provider call in flight costs the process in resident memory, its client's connection
// included (libcurl's handle and buffers, the request body, the ticket, the coroutine frames of
// the request's way): the peak RSS of bench/model_scale.sh with 10,000 in flight over plain
// HTTP/1.1, the costliest way, less the idle RSS, per call. For sizing the cap on calls in flight.
inline constexpr std::uint64_t bytesPerModelCall = 29 * 1024;

// LLM_MAX_IN_FLIGHT left empty: as many calls as fit in half the memory limit, the rest of it
// left to the connections, the replies and the allocator; 20,000 without a limit.
std::size_t defaultModelCallLimit(std::optional<std::uint64_t> memoryLimit);

class llmClient {
 public:
  // callLimit: calls in flight at once in the process; more are refused at once. loops: how many
  // event loops call, each counting its calls on its own (requestContext::loopIndex).
  llmClient(config cfg, std::unique_ptr<httpClient> http, std::size_t callLimit,
            std::size_t loops, std::function<void(std::string_view)> breakerReport = nullptr);

  // The model's text, or an error of kind transport, providerStatus or cancelled; inFlightLimit or
  // breakerOpen when the call was not sent at all. The provider's status and the tokens billed
  // go to trace. The prompts are made for the request, dropped once it is built, and made again
  // only for a resend. Precondition: makePrompts lives until the call ends.
  boost::asio::awaitable<result<std::string>> complete(requestContext& ctx, planTrace& trace,
                                                       const promptMaker& makePrompts) const;

  // The planner's view of this client. Precondition: the client outlives the returned value.
  languageModel asModel() const;
  const std::string& modelName() const { return cfg_.model; }

  // For the metrics port: the cap and the breaker as they stand, and the calls of loop i.
  modelGuardStats guardStats() const;
  const providerSeries& series(std::size_t i) const { return series_[i]; }
  std::size_t loops() const { return loops_; }

  // A call let through by the cap and the breaker; given back, and the breaker told how the call
  // ended (a call that never says counts as one whose client left), when it ends.
  class callSlot {
   public:
    callSlot(const llmClient* owner, circuitBreaker::pass pass) : owner_(owner), pass_(pass) {}
    callSlot(callSlot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), pass_(o.pass_) {}
    callSlot& operator=(callSlot&&) = delete;
    ~callSlot() { end(callOutcome::neutral, std::chrono::milliseconds(0), {}); }
    void end(callOutcome outcome, std::chrono::milliseconds retryAfter, std::string_view err);

   private:
    const llmClient* owner_;
    circuitBreaker::pass pass_;
  };

  // Until when (ms of the steady clock) this model is asked plainly after refusing answers held to
  // a shape; how long that lasts.
  static constexpr std::chrono::minutes plainAfterRefusal{10};

 private:
  // structured: the answer held to its shape, and read back as the structured reply.
  boost::asio::awaitable<result<std::string>> exchange(requestContext& ctx, planTrace& trace,
                                                       httpRequest req,
                                                       bool structured = false) const;
  // The request for the prompts makePrompts makes, made again from them for a resend.
  httpRequest requestFor(const requestContext& ctx, const planTrace& trace,
                         const promptMaker& makePrompts, bool structured) const;
  httpRequest build(const promptPair& p, bool structured) const;
  // A call held to the shape, and made again plainly when the provider refuses that.
  boost::asio::awaitable<result<std::string>> structuredComplete(
      requestContext& ctx, planTrace& trace, const promptMaker& makePrompts) const;
  bool askedPlainly() const;
  // After a structured call failed with e: true when the provider refused the structure, which
  // is remembered for plainAfterRefusal (and said once on standard error).
  bool refusedStructure(const planTrace& trace, const error& e) const;
  // nullptr for a context from no loop of the client's.
  providerSeries* seriesOf(const requestContext& ctx) const {
    return ctx.loopIndex < loops_ ? &series_[ctx.loopIndex] : nullptr;
  }
  result<callSlot> admit() const;

  config cfg_;
  const dialect& dialect_;
  std::unique_ptr<httpClient> http_;
  std::int64_t callLimit_;
  // The state that changes. Shared by every loop, so atomic, and never behind a lock:
  mutable std::atomic<std::int64_t> callsInFlight_{0};
  mutable circuitBreaker breaker_;
  mutable std::atomic<std::int64_t> plainUntil_{0};
  // and each loop's counters, written by that loop alone.
  std::unique_ptr<providerSeries[]> series_;
  std::size_t loops_;
};

// Builds the provider client and its HTTP client on the given event loops. Precondition: an API
// key is configured (without one the model is never called and nothing of libcurl is loaded).
// shares: how many models split the calls LLM_MAX_IN_FLIGHT left empty allows, each holding its
// part. named: the breaker's lines on standard error name the model, as they must once two models
// each have one.
std::unique_ptr<llmClient> newLLMClient(const config& cfg,
                                        std::vector<boost::asio::io_context*> loops,
                                        std::size_t shares = 1, bool named = false);

}  // namespace zedored

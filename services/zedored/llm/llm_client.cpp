#include "llm/llm_client.hpp"

#include <algorithm>

#include "llm/proxy.hpp"

namespace zedored {

namespace asio = boost::asio;

llmClient::llmClient(config cfg, std::unique_ptr<httpClient> http)
    : cfg_(std::move(cfg)), dialect_(chooseDialect(cfg_.apiStyle)), http_(std::move(http)) {}

std::unique_ptr<llmClient> newLLMClient(const config& cfg, std::vector<asio::io_context*> loops) {
  httpSettings settings;
  settings.timeout = cfg.providerTimeout;
  settings.proxy = proxySettings::fromEnvironment();
  settings.connectTimeout = cfg.connectTimeout;
  settings.tlsHandshakeTimeout = cfg.tlsHandshakeTimeout;
  settings.caFile = cfg.caFile;
  settings.caDir = cfg.caDir;
  settings.streamsPerConnection = static_cast<long>(cfg.streamsPerConnection);
  return std::make_unique<llmClient>(cfg, std::make_unique<httpClient>(std::move(loops), settings));
}

// Coroutine frames keep every temporary of their body alive for the whole call, and thousands of
// calls wait at once: the work around the co_await lives in this plain function instead.
namespace {

// The call's latency, the provider's status and a client's leaving, in the request's trace and
// its loop's counters.
void noteCall(const result<httpReply>& reply, requestContext& ctx,
              std::chrono::steady_clock::time_point started) {
  const int status = reply.ok() ? reply->status : 0;
  if (reply.ok()) ctx.trace.providerStatus = status;
  loopMetrics* m = ctx.metrics;
  if (m == nullptr) return;
  m->modelCallsInFlight.add(-1);
  m->providerLatency.observe(elapsedSince(started));
  const auto slot = std::min<std::size_t>(static_cast<std::size_t>(status < 0 ? 0 : status),
                                          providerStatusSlots - 1);
  m->providerStatuses[slot].add();
  if (!reply.ok() && ctx.cancelled()) m->cancelledModelCalls.add();
}

// The tokens a reply was billed for, in the request's trace and its loop's counters.
void noteTokens(requestContext& ctx, const tokenUsage& usage) {
  ctx.trace.inputTokens += usage.input;
  ctx.trace.outputTokens += usage.output;
  if (ctx.metrics == nullptr) return;
  ctx.metrics->providerTokens[0].add(usage.input);
  ctx.metrics->providerTokens[1].add(usage.output);
}

result<std::string> answerText(result<httpReply>&& reply, const dialect& d,
                               requestContext& ctx) {
  if (!reply.ok()) {
    return ctx.cancelled() ? reply.err().as(errorKind::cancelled) : reply.err();
  }
  if (reply->status != 200) {
    return error::of(errorKind::providerStatus, statusError(reply->status, reply->body));
  }
  tokenUsage usage;
  auto text = d.decodeReply(reply->body, &usage);
  noteTokens(ctx, usage);
  return text;
}

}  // namespace

// Not a coroutine: the prompts end here, once the request body holds them.
asio::awaitable<result<std::string>> llmClient::complete(requestContext& ctx, std::string system,
                                                         std::string user) const {
  return exchange(ctx, dialect_.buildRequest(cfg_, system, user));
}

asio::awaitable<result<std::string>> llmClient::exchange(requestContext& ctx,
                                                         httpRequest req) const {
  const auto started = std::chrono::steady_clock::now();
  if (ctx.metrics != nullptr) ctx.metrics->modelCallsInFlight.add(1);
  auto reply = co_await http_->send(ctx, std::move(req));
  noteCall(reply, ctx, started);
  co_return answerText(std::move(reply), dialect_, ctx);
}

languageModel llmClient::asModel() const {
  return languageModel{cfg_.model,
                       [this](requestContext& ctx, std::string system, std::string user) {
                         return complete(ctx, std::move(system), std::move(user));
                       }};
}

}  // namespace zedored

#include "llm/llm_client.hpp"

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

result<std::string> answerText(result<httpReply>&& reply, const dialect& d,
                               const requestContext& ctx) {
  if (!reply.ok()) {
    return ctx.cancelled() ? reply.err().as(errorKind::cancelled) : reply.err();
  }
  if (reply->status != 200) {
    return error::of(errorKind::providerStatus, statusError(reply->status, reply->body));
  }
  return d.decodeReply(reply->body);
}

}  // namespace

// Not a coroutine: the prompts end here, once the request body holds them.
asio::awaitable<result<std::string>> llmClient::complete(requestContext& ctx, std::string system,
                                                         std::string user) const {
  return exchange(ctx, dialect_.buildRequest(cfg_, system, user));
}

asio::awaitable<result<std::string>> llmClient::exchange(requestContext& ctx,
                                                         httpRequest req) const {
  co_return answerText(co_await http_->send(ctx, std::move(req)), dialect_, ctx);
}

languageModel llmClient::asModel() const {
  return languageModel{cfg_.model,
                       [this](requestContext& ctx, std::string system, std::string user) {
                         return complete(ctx, std::move(system), std::move(user));
                       }};
}

}  // namespace zedored

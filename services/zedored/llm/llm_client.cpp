#include "llm/llm_client.hpp"

#include "llm/prompts.hpp"
#include "main/fallback.hpp"

namespace zedored {

namespace asio = boost::asio;

llmClient::llmClient(config cfg, logger& log, std::unique_ptr<httpClient> http)
    : cfg_(std::move(cfg)), log_(log), http_(std::move(http)) {}

std::unique_ptr<llmClient> newLLMClient(const config& cfg, logger& log,
                                        std::vector<asio::io_context*> loops) {
  // Without a key the model is never called: no TLS library is initialised, which keeps an
  // idle fallback-only replica small.
  if (cfg.apiKey.empty()) return std::make_unique<llmClient>(cfg, log, nullptr);
  httpSettings settings;
  settings.proxy = proxySettings::fromEnvironment();
  return std::make_unique<llmClient>(cfg, log,
                                     std::make_unique<httpClient>(std::move(loops), settings));
}

asio::awaitable<result<std::string>> llmClient::doRequest(requestContext& ctx,
                                                          httpRequest req) const {
  if (!http_) co_return error::of("no HTTP client: no API key configured");
  auto reply = co_await http_->send(ctx, std::move(req));
  if (!reply) co_return reply.err();
  if (reply->status != 200) co_return error::of(statusError(reply->status, reply->body));
  co_return std::move(reply->body);
}

asio::awaitable<result<std::string>> llmClient::completeOpenAI(requestContext& ctx,
                                                               std::string_view system,
                                                               std::string_view user) const {
  httpRequest req;
  req.url = cfg_.baseURL + "/chat/completions";
  req.headers.push_back({"Content-Type", "application/json"});
  req.credentialHeaders.push_back({"Authorization", "Bearer " + cfg_.apiKey});
  req.body = openAIRequestBody(cfg_.model, system, user);
  auto body = co_await doRequest(ctx, std::move(req));
  if (!body) co_return body.err();
  co_return decodeChatCompletion(*body);
}

asio::awaitable<result<std::string>> llmClient::completeNative(requestContext& ctx,
                                                               std::string_view system,
                                                               std::string_view user) const {
  httpRequest req;
  req.url = cfg_.baseURL + "/messages";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  req.credentialHeaders.push_back({"x-api-key", cfg_.apiKey});
  req.body = nativeRequestBody(cfg_.model, system, user);
  auto body = co_await doRequest(ctx, std::move(req));
  if (!body) co_return body.err();
  co_return decodeMessagesReply(*body);
}

asio::awaitable<result<std::string>> llmClient::complete(requestContext& ctx,
                                                         std::string_view system,
                                                         std::string_view user) const {
  if (cfg_.apiStyle == "anthropic") co_return co_await completeNative(ctx, system, user);
  co_return co_await completeOpenAI(ctx, system, user);
}

asio::awaitable<result<std::string>> llmClient::completeWithRetry(requestContext& ctx,
                                                                  std::string_view system,
                                                                  std::string_view user,
                                                                  const validator& validate) const {
  auto text = co_await complete(ctx, system, user);
  if (!text) co_return text;  // transport and provider failures are never retried
  error bad = validate(*text);
  if (!bad) co_return text;
  log_.warn("llm response failed validation, retrying once", {{"err", bad.text()}});
  std::string corrected(user);
  corrected.append(retrySuffix);
  text = co_await complete(ctx, system, corrected);
  if (!text) co_return text;
  bad = validate(*text);
  if (!bad) co_return text;
  co_return bad.wrap("invalid JSON after retry: ");
}

asio::awaitable<atomizePlan> llmClient::atomize(requestContext& ctx, const derodizEequest& req,
                                                std::int64_t minT, std::int64_t maxT) const {
  if (cfg_.apiKey.empty()) {
    atomizePlan plan{fallbackAtomize(req, minT, maxT), std::string(fallbackModel),
                     "Deterministic split (no ANTHROPIC_API_KEY configured)."};
    plan.notes.append(fallbackCapNote(req, minT, maxT));
    co_return plan;
  }
  atomizeAnswer answer;
  const validator check = [&answer](std::string_view text) { return validateAtomize(text, answer); };
  auto text = co_await completeWithRetry(ctx, atomizeSystemPrompt(minT, maxT),
                                         atomizeUserPrompt(req), check);
  if (text) co_return atomizePlan{std::move(*answer.Tasks), cfg_.model, std::move(answer.Notes)};
  log_.warn("llm atomize failed, using fallback", {{"err", text.err().text()}});
  atomizePlan plan{fallbackAtomize(req, minT, maxT), std::string(fallbackModel),
                   "LLM unavailable (" + text.err().text() + "); deterministic split."};
  plan.notes.append(fallbackCapNote(req, minT, maxT));
  co_return plan;
}

asio::awaitable<extendPlan> llmClient::extend(requestContext& ctx,
                                              const derodizEequest& req) const {
  if (cfg_.apiKey.empty()) {
    co_return extendPlan{fallbackExtend(req), std::string(fallbackModel),
                         "Deterministic extension (no ANTHROPIC_API_KEY configured)."};
  }
  extendAnswer answer;
  const validator check = [&answer](std::string_view text) { return validateExtend(text, answer); };
  auto text = co_await completeWithRetry(ctx, extendSystemPrompt, extendUserPrompt(req), check);
  if (text) co_return extendPlan{std::move(answer.Task), cfg_.model, std::move(answer.Notes)};
  log_.warn("llm extend failed, using fallback", {{"err", text.err().text()}});
  co_return extendPlan{fallbackExtend(req), std::string(fallbackModel),
                       "LLM unavailable (" + text.err().text() + "); deterministic extension."};
}

}  // namespace zedored

#include "llm/llm_client.hpp"

#include "plan/prompts.hpp"
#include "plan/fallback.hpp"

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

// Coroutine frames keep every temporary of their body alive for the whole call, and thousands of
// calls wait at once: the work around each co_await lives in these plain functions instead.
namespace {

result<std::string> replyBody(result<httpReply>&& reply) {
  if (!reply) return reply.err();
  if (reply->status != 200) return error::of(statusError(reply->status, reply->body));
  return std::move(reply->body);
}

httpRequest openAIRequest(const config& cfg, std::string_view system, std::string_view user) {
  httpRequest req;
  req.url = cfg.baseURL + "/chat/completions";
  req.headers.push_back({"Content-Type", "application/json"});
  req.credentialHeaders.push_back({"Authorization", "Bearer " + cfg.apiKey});
  req.body = openAIRequestBody(cfg.model, system, user);
  return req;
}

httpRequest nativeRequest(const config& cfg, std::string_view system, std::string_view user) {
  httpRequest req;
  req.url = cfg.baseURL + "/messages";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  req.credentialHeaders.push_back({"x-api-key", cfg.apiKey});
  req.body = nativeRequestBody(cfg.model, system, user);
  return req;
}

result<std::string> decoded(result<std::string>&& body, bool native) {
  if (!body) return body.err();
  return native ? decodeMessagesReply(*body) : decodeChatCompletion(*body);
}

std::string withRetrySuffix(std::string_view user) {
  std::string corrected;
  corrected.reserve(user.size() + retrySuffix.size());
  corrected.append(user).append(retrySuffix);
  return corrected;
}

atomizePlan atomizeFallback(const derodizEequest& req, std::int64_t minT, std::int64_t maxT,
                            std::string notes) {
  std::vector<subTask> tasks = fallbackAtomize(req, minT, maxT);
  notes.append(fallbackCapNote(tasks.size(), minT, maxT));
  return atomizePlan{std::move(tasks), std::string(fallbackModel), std::move(notes)};
}

std::string unavailable(const error& e, std::string_view tail) {
  std::string notes = "LLM unavailable (" + e.text();
  notes.append(tail);
  return notes;
}

}  // namespace

asio::awaitable<result<std::string>> llmClient::doRequest(requestContext& ctx,
                                                          httpRequest req) const {
  if (!http_) co_return error::of("no HTTP client: no API key configured");
  co_return replyBody(co_await http_->send(ctx, std::move(req)));
}

asio::awaitable<result<std::string>> llmClient::completeOpenAI(requestContext& ctx,
                                                               std::string_view system,
                                                               std::string_view user) const {
  co_return decoded(co_await doRequest(ctx, openAIRequest(cfg_, system, user)), false);
}

asio::awaitable<result<std::string>> llmClient::completeNative(requestContext& ctx,
                                                               std::string_view system,
                                                               std::string_view user) const {
  co_return decoded(co_await doRequest(ctx, nativeRequest(cfg_, system, user)), true);
}

asio::awaitable<result<std::string>> llmClient::complete(requestContext& ctx,
                                                         std::string_view system,
                                                         std::string_view user) const {
  // Not a coroutine itself: one frame fewer per waiting call.
  return cfg_.apiStyle == "anthropic" ? completeNative(ctx, system, user)
                                      : completeOpenAI(ctx, system, user);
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
  text = co_await complete(ctx, system, withRetrySuffix(user));
  if (!text) co_return text;
  bad = validate(*text);
  if (!bad) co_return text;
  co_return bad.wrap("invalid JSON after retry: ");
}

asio::awaitable<atomizePlan> llmClient::atomize(requestContext& ctx, const derodizEequest& req,
                                                std::int64_t minT, std::int64_t maxT) const {
  if (cfg_.apiKey.empty()) {
    co_return atomizeFallback(req, minT, maxT,
                              "Deterministic split (no ANTHROPIC_API_KEY configured).");
  }
  atomizeAnswer answer;
  const validator check = [&answer](std::string_view text) { return validateAtomize(text, answer); };
  auto text = co_await completeWithRetry(ctx, atomizeSystemPrompt(minT, maxT),
                                         atomizeUserPrompt(req), check);
  if (text) co_return atomizePlan{std::move(*answer.Tasks), cfg_.model, std::move(answer.Notes)};
  log_.warn("llm atomize failed, using fallback", {{"err", text.err().text()}});
  co_return atomizeFallback(req, minT, maxT, unavailable(text.err(), "); deterministic split."));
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
                       unavailable(text.err(), "); deterministic extension.")};
}

}  // namespace zedored

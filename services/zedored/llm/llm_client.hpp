#pragma once
// The provider client: one completion in the configured dialect over the outbound HTTP client.
// Made at start only when an API key is configured; shared by all requests, read-only.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/request_context.hpp"
#include "base/result.hpp"
#include "llm/dialect.hpp"
#include "llm/http_client.hpp"
#include "plan/model.hpp"

namespace boost::asio {
class io_context;
}

namespace zedored {

class llmClient {
 public:
  llmClient(config cfg, std::unique_ptr<httpClient> http);

  // The model's text, or an error of kind transport, providerStatus or cancelled.
  // The prompts are dropped once the request is built.
  boost::asio::awaitable<result<std::string>> complete(requestContext& ctx, std::string system,
                                                       std::string user) const;

  // The planner's view of this client. Precondition: the client outlives the returned value.
  languageModel asModel() const;

 private:
  boost::asio::awaitable<result<std::string>> exchange(requestContext& ctx, httpRequest req) const;

  config cfg_;
  const dialect& dialect_;
  std::unique_ptr<httpClient> http_;
};

// Builds the provider client and its HTTP client on the given event loops. Precondition: an API
// key is configured (without one the model is never called and nothing of libcurl is loaded).
std::unique_ptr<llmClient> newLLMClient(const config& cfg,
                                        std::vector<boost::asio::io_context*> loops);

}  // namespace zedored

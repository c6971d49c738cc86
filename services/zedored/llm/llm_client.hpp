#pragma once
// The planner client: asks the model for plans and falls back to the deterministic ones when
// there is no API key or the model path fails in any way. Shared by all requests, read-only.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http_client.hpp"
#include "base/config.hpp"
#include "base/result.hpp"
#include "base/logger.hpp"
#include "plan/records.hpp"
#include "base/request_context.hpp"

namespace zedored {

struct atomizePlan {
  std::vector<subTask> tasks;
  std::string model;
  std::string notes;
};

struct extendPlan {
  subTask task;
  std::string model;
  std::string notes;
};

// Checks one model answer; an empty error accepts it. Keeps what it decoded in the caller's record.
using validator = std::function<error(std::string_view text)>;

// Fixed texts of the planner.
inline constexpr std::string_view fallbackModel = "offline-fallback";
inline constexpr std::string_view retrySuffix =
    "\n\nIMPORTANT: your previous reply was not valid JSON matching the schema. Reply with ONLY the "
    "JSON object.";

class llmClient {
 public:
  llmClient(config cfg, logger& log, std::unique_ptr<httpClient> http);

  boost::asio::awaitable<atomizePlan> atomize(requestContext& ctx, const derodizEequest& req,
                                              std::int64_t minT, std::int64_t maxT) const;
  boost::asio::awaitable<extendPlan> extend(requestContext& ctx, const derodizEequest& req) const;

  boost::asio::awaitable<result<std::string>> complete(requestContext& ctx, std::string_view system,
                                                       std::string_view user) const;
  boost::asio::awaitable<result<std::string>> completeOpenAI(requestContext& ctx,
                                                             std::string_view system,
                                                             std::string_view user) const;
  boost::asio::awaitable<result<std::string>> completeNative(requestContext& ctx,
                                                             std::string_view system,
                                                             std::string_view user) const;
  boost::asio::awaitable<result<std::string>> completeWithRetry(requestContext& ctx,
                                                                std::string_view system,
                                                                std::string_view user,
                                                                const validator& validate) const;
  // Sends one prepared request; the body of a 200 reply, or an error.
  boost::asio::awaitable<result<std::string>> doRequest(requestContext& ctx, httpRequest req) const;

  const config& cfg() const { return cfg_; }

 private:
  config cfg_;
  logger& log_;
  std::unique_ptr<httpClient> http_;
};

// Builds the planner client and its HTTP client on the given event loops.
std::unique_ptr<llmClient> newLLMClient(const config& cfg, logger& log,
                                        std::vector<boost::asio::io_context*> loops);

}  // namespace zedored

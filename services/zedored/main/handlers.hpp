#pragma once
// The service record: planning handlers and the bearer-token gate. Handlers stay thin: reading,
// planning and writing live in their own modules.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "llm/llm_client.hpp"
#include "base/config.hpp"
#include "json/reader.hpp"
#include "base/logger.hpp"
#include "http/reply.hpp"
#include "base/request_context.hpp"
#include "http/router.hpp"

namespace zedored {

inline constexpr std::size_t maxBodyBytes = 4'194'304;
inline constexpr std::string_view bodyTooLarge = "http: request body too large";

// Reads the request body into a fresh ticket: first JSON value only, at most maxBodyBytes.
using ticketReader = std::function<boost::asio::awaitable<readResult>(derodizEequest&)>;

struct incoming {
  std::string_view method;
  std::string_view target;
  std::string_view authorization;  // first Authorization value, empty when absent
  requestContext& ctx;
  ticketReader readTicket;
};

using handler = std::function<boost::asio::awaitable<void>(incoming&, reply&)>;

// Pure part of the gate, for callers that must decide before touching the body.
bool tokenAccepted(std::string_view token, std::string_view authorization);

class server {
 public:
  server(config cfg, logger& log, llmClient& llm) : cfg_(std::move(cfg)), log_(log), llm_(llm) {}

  handler auth(handler next) const;
  boost::asio::awaitable<void> handleAtomize(incoming& in, reply& w) const;
  boost::asio::awaitable<void> handleExtend(incoming& in, reply& w) const;
  static boost::asio::awaitable<void> handleHealth(incoming& in, reply& w);

  const config& cfg() const { return cfg_; }
  logger& log() const { return log_; }

 private:
  config cfg_;
  logger& log_;
  llmClient& llm_;
};

// The handlers of the routes, built once at start.
struct routeTable {
  handler health;
  handler atomize;
  handler extend;
  const handler& find(routeId id) const;
};

routeTable buildRoutes(const server& s);

}  // namespace zedored

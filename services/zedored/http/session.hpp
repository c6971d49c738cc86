#pragma once
// One connection: one coroutine owning its socket and buffer. The session is the transport of its
// exchanges (http/exchange.hpp): it reads bytes under the deadlines, runs the handler (watching
// the peer beside it) and writes the reply the exchange settled on. What a request is answered,
// whether the connection outlives it and what is counted and logged of it, the exchange decides.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "http/loop_state.hpp"
#include "http/route.hpp"

namespace zedored {

// Built from the configuration by sessionSettingsFrom or opsSessionSettingsFrom.
struct sessionSettings {
  std::chrono::milliseconds headerTimeout{};  // ZEDORED_HEADER_TIMEOUT
  // ZEDORED_BODY_TIMEOUT: bound on reading one request body, however steadily it arrives.
  std::chrono::milliseconds bodyTimeout{};
  std::size_t headerLimit = 0;  // ZEDORED_HEADER_LIMIT
  std::size_t bodyLimit = 0;    // ZEDORED_BODY_LIMIT
  std::string token;            // ZEDORED_TOKEN, the bearer gate's; empty leaves gated routes open
  // Watch the connection while a handler with a body runs, so a client that leaves cancels it.
  bool watchPeers = false;
  // Where the request log goes, one line per request; nullptr: not written.
  logger* accessLog = nullptr;
};

// The service port's: gated by the token, written to log when ACCESS_LOG is on, and watching
// peers when there is a model call for a leaving client to cancel (an API key).
sessionSettings sessionSettingsFrom(const config& cfg, logger& log);
// The metrics port's: the same bounds, no gate, no request log, nothing to cancel.
sessionSettings opsSessionSettingsFrom(const config& cfg);

boost::asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                        const sessionSettings& settings,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace zedored

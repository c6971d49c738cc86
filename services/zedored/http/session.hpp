#pragma once
// One connection: one coroutine owning its socket, buffer and parser. The session is transport
// only: it parses, routes, runs the gate, reads the body as the route asks, calls the handler and
// writes its reply.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/logger.hpp"
#include "http/loop_state.hpp"
#include "http/route.hpp"

namespace zedored {

struct sessionSettings {
  std::chrono::milliseconds headerTimeout{10'000};
  // Bound on reading one request body, however steadily it arrives.
  std::chrono::milliseconds bodyTimeout{60'000};
  std::size_t headerLimit = 1 << 20;
  std::size_t bodyLimit = 4 << 20;
  std::string token;  // the bearer gate's; empty leaves gated routes open
  // Watch the connection while a handler with a body runs, so a client that leaves cancels it.
  bool watchPeers = false;
  // Where the request log goes, one line per request; nullptr: not written.
  logger* accessLog = nullptr;
};

boost::asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                        const sessionSettings& settings,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace zedored

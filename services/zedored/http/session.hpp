#pragma once
// One connection: one coroutine owning its socket, buffer and parser.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "http/loop_state.hpp"
#include "main/handlers.hpp"

namespace zedored {

struct sessionSettings {
  std::chrono::seconds headerTimeout{10};
  std::size_t headerLimit = 1 << 20;
  // Watch the connection while a handler waits, so a client that leaves cancels its model call.
  bool watchPeers = false;
};

boost::asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                        const sessionSettings& settings,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace zedored

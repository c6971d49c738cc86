#pragma once
// The mock's HTTP side: one coroutine per connection, so thousands of slow calls cost only a
// coroutine frame, a socket and a timer each.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mockllm {

// Serves each connection the acceptor takes until it is closed.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace mockllm

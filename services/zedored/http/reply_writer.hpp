#pragma once
// How a reply's bytes reach the socket once its head is serialised.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "http/reply.hpp"

namespace zedored {

// Writes head, then (unless headOnly) the body: whole, or its pieces in order, the ranges of the
// reply's shared block sent with sendfile straight from its pages and the rest gathered into
// writev-style sends. Waits for the socket to take more whenever it is full; never blocks the
// loop. The process ignores SIGPIPE (sendfile cannot be asked not to raise it), so a peer that
// left shows as the error returned. Yields the error and the bytes written; head and w must live
// until it completes.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeReply(
    boost::asio::ip::tcp::socket& sock, std::string_view head, const reply& w, bool headOnly);

}  // namespace zedored

#pragma once
// An awaitable whose value is there already: what a function returning an awaitable gives on the
// paths that need not wait, so that only the paths that do make a coroutine frame of their own.
#include <boost/asio/awaitable.hpp>

namespace zedored {

template <class V>
boost::asio::awaitable<V> ready(V v) {
  co_return v;
}

}  // namespace zedored

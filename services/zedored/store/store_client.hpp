#pragma once
// The shared store's client: one connection per event loop, made and used only on that loop's
// thread. Commands are pipelined: each call's commands join what is being written, and replies
// are matched to calls in the order the calls were made. A call that is not answered within the
// operation bound ends the connection (its late replies could no longer be matched with
// certainty), and so does any fault of the stream; the connection is then made again after a
// backoff, and calls meanwhile fail at once. Every failure is a value: the callers go on without
// the store.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/store_url.hpp"
#include "store/resp.hpp"

namespace zedored {

struct storeSettings {
  storeEndpoint endpoint;
  std::chrono::milliseconds timeout{};  // each call, and each step of making a connection
  std::string caFile;                   // PEM roots for rediss://; empty: the system's
  std::string caDir;
  std::size_t replyLimit = 0;  // bytes of one reply at most
};

// Whether the store is reachable, over all loops' connections: a line through say when that
// changes (never per request), and the gauge. Any thread may call it.
class storeHealth {
 public:
  explicit storeHealth(std::function<void(std::string_view line)> say) : say_(std::move(say)) {}
  // A loop's connection is ready; wasDown: it had failed before.
  void connected(bool wasDown);
  // A loop's connection failed (to be made, or while in use); wasUp: it had been ready.
  void lost(bool wasDown, bool wasUp, std::string_view why);
  // 1 while every loop that tried has its connection ready, and one has.
  bool up() const { return down_.load() == 0 && ready_.load() > 0; }

 private:
  std::function<void(std::string_view)> say_;
  std::atomic<int> ready_{0};
  std::atomic<int> down_{0};
};

class storeClient {
 public:
  // Precondition: io, settings and health outlive the client.
  storeClient(boost::asio::io_context& io, const storeSettings& settings, storeHealth& health);
  ~storeClient();
  storeClient(const storeClient&) = delete;
  storeClient& operator=(const storeClient&) = delete;

  // Starts making the connection, on the loop.
  void start();
  bool ready() const;

  // Sends commands (count of them, RESP-encoded by appendCommand) and yields their replies in
  // order, within the operation bound. Must be awaited on the loop's thread.
  boost::asio::awaitable<result<std::vector<storeReply>>> call(std::string commands,
                                                               std::size_t count);

  struct link;

 private:
  boost::asio::awaitable<void> maintain();
  boost::asio::awaitable<result<void>> open(std::shared_ptr<link> l);

  boost::asio::io_context& io_;
  const storeSettings& settings_;
  storeHealth& health_;
  struct tlsState;
  std::unique_ptr<tlsState> tls_;
  std::shared_ptr<link> link_;  // the ready connection, or none
};

}  // namespace zedored

#pragma once
// The listening socket and the event loops: one io_context per core on its own thread, sharing
// nothing; the one acceptor hands connections to the loops in turn.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "http/loop_state.hpp"
#include "http/route.hpp"
#include "http/session.hpp"

namespace zedored {

// Cores this process may run on (taskset narrows it).
unsigned usableCores();

class loopPool {
 public:
  explicit loopPool(unsigned count);
  ~loopPool() { stop(); }
  loopPool(const loopPool&) = delete;
  loopPool& operator=(const loopPool&) = delete;
  std::vector<boost::asio::io_context*> contexts();
  loopState& state(std::size_t i) { return *states_[i]; }
  std::size_t size() const { return ios_.size(); }
  drainState& drain() { return drain_; }
  // Changes whenever a request starts or ends on any loop.
  std::uint64_t activity() const;
  // Starts the loop threads; each sweeps its connections every sweepPeriod.
  void start(std::chrono::milliseconds sweepPeriod);
  // Closes idle connections and waits until none is left or the deadline passes.
  void drainFor(std::chrono::milliseconds limit);
  // Ends the loops and joins their threads, then destroys the work they still held (sessions,
  // timers, calls) while everything that work refers to still exists; the objects built on the
  // loops may be destroyed after it. From a thread that is not a loop's; a second call does
  // nothing.
  void stop();

 private:
  // An io_context whose pending work can be destroyed before the context itself.
  struct loopContext : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    void destroyPending() { shutdown(); }
  };

  std::vector<std::unique_ptr<loopContext>> ios_;
  std::vector<std::unique_ptr<loopState>> states_;
  std::vector<
      std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>
      work_;
  std::vector<std::thread> threads_;
  drainState drain_;
};

class listener {
 public:
  // log: where the listener's own diagnostics go (plain lines on standard error).
  listener(loopPool& pool, const routeTable& routes, sessionSettings settings, logger& log);
  // Opens ":" + port on all interfaces. The error reads like "listen tcp :8090: bind: …".
  result<void> open(const std::string& port);
  unsigned short boundPort() const;
  void startAccepting();
  void close();  // from any thread

 private:
  // Gives an accepted connection to the next loop in turn.
  void handOver(int fd);

  loopPool& pool_;
  const routeTable& routes_;
  sessionSettings settings_;
  logger& log_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v6();
  std::size_t next_ = 0;
};

}  // namespace zedored

#include "http/listener.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/utf8.hpp"

namespace zedored {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

loopPool::loopPool(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    ios_.push_back(std::make_unique<loopContext>(1));
    states_.push_back(std::make_unique<loopState>(*ios_.back(), drain_, i));
    work_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        ios_.back()->get_executor()));
  }
}

std::vector<asio::io_context*> loopPool::contexts() {
  std::vector<asio::io_context*> v;
  for (auto& io : ios_) v.push_back(io.get());
  return v;
}

void loopPool::start(std::chrono::milliseconds sweepPeriod) {
  for (std::size_t i = 0; i < ios_.size(); ++i) {
    asio::post(*ios_[i], [s = states_[i].get(), sweepPeriod] { s->startSweeper(sweepPeriod); });
    threads_.emplace_back([io = ios_[i].get()] { io->run(); });
  }
}

void loopPool::stop() {
  work_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // A session's frame leaves its loop's connection list when destroyed: the loops' states must
  // still be there, so the frames go now rather than with the contexts.
  for (auto& io : ios_) io->destroyPending();
}

std::uint64_t loopPool::activity() const {
  std::uint64_t sum = 0;
  for (const auto& s : states_) sum += s->activity();
  return sum;
}

void loopPool::drainFor(std::chrono::milliseconds limit) {
  drain_.draining.store(true);
  // Long enough for a proxy to send what it already routed here and learn that this instance
  // refuses new connections; short beside any sensible drain deadline.
  const auto grace = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limit / 2);
  // Room left after the cut for deterministic plans to be made and written before the exit.
  const auto cutAfter =
      limit - std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limit / 4);
  for (auto& s : states_) {
    asio::post(s->io(), [st = s.get(), grace, cutAfter] { st->beginDrain(grace, cutAfter); });
  }
  std::unique_lock lock(drain_.mu);
  drain_.cv.wait_for(lock, limit, [this] { return drain_.live.load() == 0; });
}

listener::listener(loopPool& pool, const routeTable& routes, sessionSettings settings, logger& log)
    : pool_(pool), routes_(routes), settings_(settings), log_(log), acceptor_(pool.state(0).io()) {}

namespace {

// The system's message with a lower-case first letter, as the rest of the error reads.
std::string lowerMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = asciiLower(m[0]);
  return m;
}

}  // namespace

result<void> listener::open(const std::string& port) {
  unsigned value = 0;
  const auto* b = port.data();
  const auto* e = b + port.size();
  auto [p, ec] = std::from_chars(b, e, value);
  if (port.empty() || ec != std::errc() || p != e) {
    return error::transport("listen tcp: address " + port + ": unknown port");
  }
  if (value > 65535) return error::transport("listen tcp: address " + port + ": invalid port");
  const std::string prefix = "listen tcp :" + port + ": ";
  boost::system::error_code err;
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(value));
  acceptor_.open(ep.protocol(), err);
  if (!err) {
    acceptor_.set_option(asio::ip::v6_only(false), err);
  } else {
    // No IPv6 on this host: all IPv4 interfaces then.
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(value));
    acceptor_.open(ep.protocol(), err);
    if (err) return error::transport(prefix + "socket: " + lowerMessage(err));
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), err);
  acceptor_.bind(ep, err);
  if (err) return error::transport(prefix + "bind: " + lowerMessage(err));
  acceptor_.listen(asio::socket_base::max_listen_connections, err);
  if (err) return error::transport(prefix + "listen: " + lowerMessage(err));
  acceptor_.non_blocking(true, err);
  if (err) return error::transport(prefix + "listen: " + lowerMessage(err));
  protocol_ = ep.protocol();
  return {};
}

unsigned short listener::boundPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

namespace {

// Reports a connection lost to an exception; only that connection ends.
void reportSessionEnd(logger& log, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.diagnostic(std::string("zedored: connection ended: ") + ex.what());
  } catch (...) {
    log.diagnostic("zedored: connection ended");
  }
}

// Connections taken in one go before the accepting loop serves its own again.
constexpr int acceptBatch = 64;

}  // namespace

void listener::handOver(int fd) {
  auto& loop = pool_.state(next_++ % pool_.size());
  pool_.drain().live.fetch_add(1);
  // The socket is made, and its session's frame allocated, on the loop that serves it: its
  // reactor state and frames then live in that thread's memory, and no other loop writes the
  // cache lines beside them or frees them across arenas.
  asio::post(loop.io(), [this, &loop, fd] {
    boost::system::error_code ec;
    tcp::socket sock(loop.io());
    sock.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      pool_.drain().connectionEnded();
      return;
    }
    asio::co_spawn(loop.io(), runSession(loop, routes_, settings_, std::move(sock)),
                   [this](std::exception_ptr e) { reportSessionEnd(log_, e); });
  });
}

void listener::startAccepting() {
  asio::co_spawn(
      acceptor_.get_executor(),
      [this]() -> asio::awaitable<void> {
        asio::steady_timer backoff(acceptor_.get_executor());
        int taken = 0;
        while (acceptor_.is_open()) {
          const int fd =
              ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd >= 0) {
            handOver(fd);
            if (++taken % acceptBatch == 0)
              co_await asio::post(acceptor_.get_executor(), asio::use_awaitable);
            continue;
          }
          const int err = errno;
          if (err == EINTR || err == ECONNABORTED) continue;
          if (err == EAGAIN || err == EWOULDBLOCK) {
            // Every pending connection was taken, so the next one raises readiness anew.
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            continue;
          }
          // Out of descriptors and the like: say so and wait, never spin.
          log_.diagnostic("zedored: accept: " +
                          std::error_code(err, std::system_category()).message());
          backoff.expires_after(std::chrono::milliseconds(50));
          co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
}

void listener::close() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

}  // namespace zedored

#pragma once
// What one event loop owns: its connections, for the idle deadline and the shutdown, and its
// request counters. Only the loop's own thread writes it; other threads read its counters and its
// activity count (scrapes, the drain, the heap trimmer), each a single-writer atomic. What all
// loops share, whether the process drains and how many connections live, is the drainState.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/request_context.hpp"
#include "http/request_series.hpp"

namespace zedored {

// Shared by all loops: how many connections are alive, and whether the server drains.
struct drainState {
  std::atomic<bool> draining{false};
  // Written at every accept and close, while every loop reads draining on every request: apart,
  // so that connections coming and going do not pull that line away from the loops.
  alignas(64) std::atomic<long> live{0};
  std::mutex mu;
  std::condition_variable cv;

  void connectionEnded() {
    if (live.fetch_sub(1) == 1 && draining.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

// A connection as the loop sees it: waiting for a request (with a deadline) or busy.
struct connectionSlot {
  // body: reading a request body, with a deadline like idle and header; busy: none.
  enum class phase : unsigned char { idle, header, body, busy } state = phase::idle;
  std::chrono::steady_clock::time_point deadline;
  boost::asio::ip::tcp::socket* socket = nullptr;
  // The request being handled, while its handler runs: the drain's deadline may cut its model
  // call short.
  requestContext* request = nullptr;
  connectionSlot* prev = nullptr;
  connectionSlot* next = nullptr;
};

// On cache lines of its own: each loop writes its state on every request, and the loops' states
// are allocated one after another.
class alignas(64) loopState {
 public:
  // index: the loop's place among its pool's, which the layers above count by.
  loopState(boost::asio::io_context& io, drainState& drain, std::size_t index = 0);
  boost::asio::io_context& io() { return io_; }
  drainState& drain() { return drain_; }
  std::size_t index() const { return index_; }
  // This loop's request counters: written by its thread only, read by scrapes and the drain.
  requestSeries& series() { return series_; }
  const requestSeries& series() const { return series_; }
  // Counts the starts and ends of requests; read from other threads to tell an idle process.
  // Only the loop's thread writes it: a plain store, no locked read-modify-write per request.
  void noteActivity() {
    activity_.store(activity_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t activity() const { return activity_.load(std::memory_order_relaxed); }

  void add(connectionSlot& c);
  void remove(connectionSlot& c);

  // Starts the sweep, every period, that closes connections past their deadline: those waiting
  // for a request and those in the middle of its head alike. It runs as long as the loop does.
  void startSweeper(std::chrono::milliseconds period);
  // On the loop's thread: after grace, closes the connections waiting for a request; busy ones
  // finish first. Until then a request arriving on an idle connection is still served, with
  // Connection: close, so a client that picked the connection just before the drain loses nothing.
  // After cutAfter, the requests still handled have their model calls cancelled, and those that
  // come later make none, so each gets its deterministic plan before the drain runs out.
  void beginDrain(std::chrono::milliseconds grace, std::chrono::milliseconds cutAfter);
  // The drain's deadline is near: a request's model call would not be waited for.
  bool cuttingModelCalls() const { return cuttingModelCalls_; }
  // The grace is over: a connection with no request begun is closed rather than waited on.
  bool closingIdle() const { return closingIdle_; }
  // Closes the connections past their deadline now.
  void sweep();
  // Closes the connections waiting for a request now, and those that come to wait from now on.
  void closeIdle();

 private:
  boost::asio::io_context& io_;
  drainState& drain_;
  boost::asio::steady_timer sweeper_;
  boost::asio::steady_timer drainTimer_;
  boost::asio::steady_timer cutTimer_;
  bool closingIdle_ = false;
  bool cuttingModelCalls_ = false;
  std::atomic<std::uint64_t> activity_{0};
  std::chrono::milliseconds period_{1000};
  connectionSlot* head_ = nullptr;
  std::size_t index_;
  requestSeries series_;
};

}  // namespace zedored

#pragma once
// The context of one incoming request: its cancellation, its ids, the loop that serves it and what
// its handler adds to the request line. It lives on the event loop that serves the connection
// and is only touched from that loop's thread, so it needs no locks.
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "base/logger.hpp"
#include "base/trace_context.hpp"

namespace boost::asio {
class io_context;
}

namespace zedored {

// Why a request's context ended: its client left, or the drain is about to run out and its
// model call gives way to the deterministic plan.
enum class cancelCause : unsigned char { clientLeft, draining };

class requestContext {
 public:
  explicit requestContext(boost::asio::io_context& loop) : loop_(&loop) {}
  requestContext(const requestContext&) = delete;
  requestContext& operator=(const requestContext&) = delete;

  boost::asio::io_context& loop() const { return *loop_; }
  bool cancelled() const { return cancelled_; }
  // Meaningful once cancelled.
  cancelCause cause() const { return cause_; }

  // Ends the context once; the watcher registered at that moment runs right away.
  void cancel(cancelCause why = cancelCause::clientLeft) {
    if (cancelled_) return;
    cancelled_ = true;
    cause_ = why;
    if (auto f = std::exchange(onCancel_, nullptr)) f();
  }

  // One watcher at a time: the outbound call in progress. Precondition: not cancelled yet.
  void setOnCancel(std::function<void()> f) { onCancel_ = std::move(f); }
  void clearOnCancel() { onCancel_ = nullptr; }

  // Said by the layers above just before the request waits on something slow on its behalf (a
  // model call): the session watches the client only from then on, so a request answered without
  // such a wait (a plan from the shared store) pays for no watch. Runs what the session set, once.
  void waitingLong() {
    if (onLongWait_ == nullptr) return;
    const auto f = std::exchange(onLongWait_, nullptr);
    f(onLongWaitArg_);
  }
  // A plain function and its argument: every waiting request holds this.
  void setOnLongWait(void (*f)(void*), void* arg) {
    onLongWait_ = f;
    onLongWaitArg_ = arg;
  }

  // The request's id as its replies and log lines carry it; set by the session.
  std::string_view requestId;
  // Which of the process's event loops serves it: the layers above count per loop, each loop's
  // counters written by its own thread only. Set by the session.
  std::size_t loopIndex = 0;
  // What the handler adds to the request line.
  logNotes notes;
  // The caller's W3C trace context, handed on to each model call; set by the session.
  traceContext traceHeaders;

 private:
  boost::asio::io_context* loop_;
  bool cancelled_ = false;
  cancelCause cause_ = cancelCause::clientLeft;
  std::function<void()> onCancel_;
  void (*onLongWait_)(void*) = nullptr;
  void* onLongWaitArg_ = nullptr;
};

}  // namespace zedored

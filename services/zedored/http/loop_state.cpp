/*
 * Keeps one loop's connections in an intrusive list and ends them from timers on that loop. The
 * sweep, the end of the grace and the cut each walk the list and only cancel: a pending socket
 * operation then completes with an error, and unlinking is left to whoever calls remove.
 */
#include "http/loop_state.hpp"

namespace zedored {

namespace asio = boost::asio;

loopState::loopState(asio::io_context& io, drainState& drain, std::size_t index)
    : io_(io), drain_(drain), sweeper_(io), drainTimer_(io), cutTimer_(io), index_(index) {}

void loopState::add(connectionSlot& c) {
  c.prev = nullptr;
  c.next = head_;
  if (head_ != nullptr) head_->prev = &c;
  head_ = &c;
}

// A slot without a prev is the head, so head_ moves on to its next. Clearing the links makes a
// second remove of the same slot change nothing.
void loopState::remove(connectionSlot& c) {
  if (c.prev != nullptr) c.prev->next = c.next;
  if (c.next != nullptr) c.next->prev = c.prev;
  if (head_ == &c) head_ = c.next;
  c.prev = c.next = nullptr;
}

void loopState::startSweeper(std::chrono::milliseconds period) {
  period_ = period;
  sweeper_.expires_after(period_);
  sweeper_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    sweep();
    // A timer wait fires once, so each sweep arms the next.
    startSweeper(period_);
  });
}

void loopState::sweep() {
  const auto now = std::chrono::steady_clock::now();
  for (connectionSlot* c = head_; c != nullptr; c = c->next) {
    if (c->state != connectionSlot::phase::busy && c->deadline <= now) {
      boost::system::error_code ignored;
      // Asio queues the aborted handlers instead of running them inside cancel, so they cannot
      // unlink slots during this walk.
      c->socket->cancel(ignored);
    }
  }
}

void loopState::beginDrain(std::chrono::milliseconds grace, std::chrono::milliseconds cutAfter) {
  drainTimer_.expires_after(grace);
  drainTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) closeIdle();
  });
  cutTimer_.expires_after(cutAfter);
  cutTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    cuttingModelCalls_ = true;
    for (connectionSlot* c = head_; c != nullptr; c = c->next) {
      if (c->request != nullptr) c->request->cancel(cancelCause::draining);
    }
  });
}

void loopState::closeIdle() {
  closingIdle_ = true;
  for (connectionSlot* c = head_; c != nullptr; c = c->next) {
    if (c->state == connectionSlot::phase::idle) {
      boost::system::error_code ignored;
      c->socket->cancel(ignored);
    }
  }
}

}  // namespace zedored

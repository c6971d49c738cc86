#pragma once
// Where a call's time went, as its error texts tell it: a call that ran out of time says how
// long it waited and where (queued in this client, getting a connection, waiting for the reply).
#include <chrono>
#include <string>
#include <string_view>

namespace zedored {

struct callWaits {
  std::chrono::milliseconds queued{0};      // in this client's queue for its origin
  std::chrono::milliseconds connecting{0};  // in curl without a connection yet
  bool opened = false;                      // it was opening a connection then, not waiting for one
  std::chrono::milliseconds onConnection{0};  // its request on a connection
  bool replying = false;                      // the reply's head had come
};

// "2.95 s"
std::string secondsText(std::chrono::milliseconds d);

// what, how long the call took in all, and where its time went: "timeout after 3.00 s
// (2.40 s queued, 0.60 s waiting for the reply)". Waits under 5 ms are left out.
std::string waitedText(std::string_view what, std::chrono::milliseconds total, const callWaits& w);

}  // namespace zedored

#pragma once
// What the process says as it starts and stops, and the signals that stop it. The lines' texts
// are in base/texts.hpp; the "serving" and drain lines are written with LOG_DETAIL only.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "http/listener.hpp"

namespace zedored {

// SIGINT and SIGTERM, blocked in the calling thread: called before any thread starts, so every
// thread inherits the mask and only waitForStop sees them.
sigset_t blockStopSignals();
// The rest of the process's setup: more open files, and a peer closing mid-write does not end it.
void prepareProcess();
// Waits for a stop signal, calling everySecond once a second meanwhile.
template <class Tick>
void waitForStop(const sigset_t& signals, Tick everySecond) {
  const timespec tick{1, 0};
  for (;;) {
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) return;
    everySecond();
  }
}

// The start-up event, then the warnings about suspicious settings on standard error.
void logListening(logger& log, const config& cfg);
// metricsPort: empty without a metrics listener.
void logServing(logger& log, const config& cfg, unsigned short port, const std::string& metricsPort,
                std::size_t loops);
void announceReady(unsigned short port, const std::string& metricsPort);

struct requestCounts {
  std::int64_t inFlight = 0;
  std::uint64_t done = 0;
};
requestCounts countRequests(loopPool& pool);
void logDrainStarted(logger& log, const requestCounts& before, long connections);
void logDrainEnded(logger& log, const requestCounts& before, const requestCounts& after,
                   std::chrono::steady_clock::time_point started);

}  // namespace zedored

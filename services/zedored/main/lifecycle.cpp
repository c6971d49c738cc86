/*
 * Turns configuration and request counters into the process's start-up and shutdown messages, and
 * sets its signal handling. Service events go through the logger, while configuration warnings and
 * the ready lines go to standard error. For the shutdown lines, counts are summed over the loops
 * into a requestCounts, and the drain's result is the difference between two of those.
 */
#include "main/lifecycle.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/os.hpp"
#include "base/texts.hpp"
#include "llm/dialect.hpp"
#include "llm/second_model.hpp"
#include "main/startup.hpp"

namespace zedored {

namespace {

// The bare count without a unit, so 1500 ms gives "1500"; the attribute names carry the Ms.
std::string millisText(std::chrono::milliseconds d) { return std::to_string(d.count()); }

}  // namespace

// A blocked signal stays pending until waitForStop collects it, so one that arrives during
// start-up is not lost. The returned set is the one to pass there.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void prepareProcess() {
  raiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
}

// Only the primary's key decides the llm text here; a second model does not change it.
void logListening(logger& log, const config& cfg) {
  const bool keyed = !cfg.apiKey.empty();
  std::string llmName =
      keyed ? std::string(texts::llmPrefix) + cfg.apiStyle : std::string(texts::llmOffline);
  log.info(texts::listeningEvent, {{"port", cfg.port}, {"llm", llmName}});
  // Diagnostics of the platform's kind: standard output carries only the service's events.
  for (const configWarning& w : checkConfig(cfg)) {
    std::fprintf(stderr, "%s\n", warningLine(w).c_str());
  }
}

void logServing(logger& log, const config& cfg, unsigned short port, const std::string& metricsPort,
                std::size_t loops) {
  // Leaves before any text is built when detail is off.
  if (!cfg.logDetail) return;
  const bool keyed = !cfg.apiKey.empty();
  const std::string origin = providerOrigin(cfg.baseURL);
  const std::string portText = std::to_string(port);
  const std::string bodyLimit = std::to_string(cfg.bodyLimit);
  const std::string headerLimit = std::to_string(cfg.headerLimit);
  const std::string headerTimeout = millisText(cfg.headerTimeout);
  const std::string drainTimeout = millisText(cfg.drainTimeout);
  const std::string providerTimeout = millisText(cfg.providerTimeout);
  const std::string loopCount = std::to_string(loops);
  // With a second model in use the dialect is named even if the primary has no key, and it is
  // still the primary's style that is shown.
  const auto second = secondModelInUse(cfg);
  std::vector<logAttr> attrs{
      {"port", portText},
      {"dialect", keyed || second ? chooseDialect(cfg.apiStyle).name : "none (no api key)"},
      {"model", cfg.model},
      {"providerOrigin", origin.empty() ? "invalid" : std::string_view(origin)},
      {"gate", cfg.token.empty() ? "off" : "on"},
      {"bodyLimit", bodyLimit},
      {"headerLimit", headerLimit},
      {"headerTimeoutMs", headerTimeout},
      {"drainTimeoutMs", drainTimeout},
      {"providerTimeoutMs", providerTimeout},
      {"loops", loopCount},
      {"metricsPort", metricsPort},
      {"accessLog", cfg.accessLog ? "on" : "off"}};
  // The second model's attributes follow, only while it is in use.
  std::string secondOrigin;
  // Declared outside the block, like secondOrigin, so that both strings live until the log.write
  // below has run.
  std::string planTimeout;
  if (second) {
    secondOrigin = providerOrigin(second->baseURL);
    planTimeout = millisText(planTimeoutOf(cfg));
    attrs.insert(attrs.end(), {{"fallbackModel", second->model},
                               {"fallbackDialect", chooseDialect(second->apiStyle).name},
                               {"fallbackOrigin",
                                secondOrigin.empty() ? "invalid" : std::string_view(secondOrigin)},
                               {"planTimeoutMs", planTimeout}});
  }
  log.write(logLevel::info, texts::servingEvent, attrs);
}

// The texts are string views, so each is printed with its length as the precision rather than
// relying on a terminating zero.
void announceReady(unsigned short port, const std::string& metricsPort) {
  // Standard output carries only the service's events.
  std::fprintf(stderr, "%.*s%u\n", static_cast<int>(texts::servingOnPort.size()),
               texts::servingOnPort.data(), static_cast<unsigned>(port));
  if (!metricsPort.empty()) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(texts::metricsOnPort.size()),
                 texts::metricsOnPort.data(), metricsPort.c_str());
  }
  std::fflush(stderr);
}

// The counters are read one after another, so while loops are running the sums are not a picture
// of a single moment.
requestCounts countRequests(loopPool& pool) {
  requestCounts c;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    c.inFlight += pool.state(i).series().requestsInFlight.get();
    c.done += pool.state(i).series().requestsDone.get();
  }
  return c;
}

// Does not look at logDetail, unlike logServing: whether to write the drain lines is up to the
// caller.
void logDrainStarted(logger& log, const requestCounts& before, long connections) {
  log.info(texts::drainStartedEvent, {{"requestsInFlight", std::to_string(before.inFlight)},
                                      {"connections", std::to_string(connections)}});
}

// The before counts must be the earlier ones, since done is unsigned and a reversed difference
// would wrap. With done going from 120 to 125 and 2 still in flight, it reports 5 finished and 2
// cut.
void logDrainEnded(logger& log, const requestCounts& before, const requestCounts& after,
                   std::chrono::steady_clock::time_point started) {
  log.info(texts::drainEndedEvent, {{"finished", std::to_string(after.done - before.done)},
                                    {"cut", std::to_string(after.inFlight)},
                                    {"elapsedMs", formatMillis(elapsedSince(started))}});
}

}  // namespace zedored

// Process entry: builds the long-lived objects, serves, and drains on the first SIGINT/SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/cgroup.hpp"
#include "base/config.hpp"
#include "base/logger.hpp"
#include "base/os.hpp"
#include "base/texts.hpp"
#include "http/listener.hpp"
#include "llm/dialect.hpp"
#include "llm/llm_client.hpp"
#include "main/handlers.hpp"
#include "main/ops.hpp"
#include "main/routes.hpp"
#include "main/startup.hpp"
#include "plan/planner.hpp"

namespace {

using namespace zedored;

struct requestCounts {
  std::int64_t inFlight = 0;
  std::uint64_t done = 0;
};

requestCounts countRequests(loopPool& pool) {
  requestCounts c;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    c.inFlight += pool.state(i).metrics().requestsInFlight.get();
    c.done += pool.state(i).metrics().requestsDone.get();
  }
  return c;
}

std::string millisText(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Gives the heap's free pages back to the system. malloc_trim alone leaves the free top of each
// loop thread's arena resident, so each loop, with the trim threshold lowered for the moment,
// frees a block at its arena's top, which shrinks it. Runs when the loops are idle.
void giveMemoryBack(zedored::loopPool& pool) {
  constexpr int keptTrimThreshold = 128 << 20;
  // Idle loops answer at once; a loop busy with a long plan is not waited for, so a signal that
  // arrives meanwhile is taken at the next tick.
  constexpr auto idleLoopBound = std::chrono::milliseconds(200);
  struct progress {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
  };
  // Shared, since a busy loop may run its part after this function has returned.
  const auto state = std::make_shared<progress>();
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  const auto loops = pool.contexts();
  for (auto* io : loops) {
    boost::asio::post(*io, [state] {
      // Through a volatile pointer, or the compiler drops the pair.
      void* volatile block = std::malloc(256 << 10);
      std::free(block);
      std::lock_guard lock(state->mu);
      ++state->done;
      state->cv.notify_one();
    });
  }
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, idleLoopBound, [&] { return state->done == loops.size(); });
  }
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, keptTrimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zedored;
  openStandardDescriptors();
  switch (parseCommandLine(argc, argv)) {
    case commandLine::serve:
      break;
    case commandLine::help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case commandLine::version:
      std::puts(versionText().c_str());
      return 0;
  }
  if (const std::string note = ignoredArgumentsNote(argc, argv); !note.empty()) {
    std::fprintf(stderr, "%s\n", note.c_str());
  }
  const result<config> loaded = loadConfig();
  if (!loaded.ok()) {
    std::fprintf(stderr, "zedored: %s\n", loaded.err().text().c_str());
    return 1;
  }
  const config& cfg = loaded.value();
  logger log(1, cfg.logDetail);

  // Blocked before any thread starts, so every thread inherits it and only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  raiseOpenFileLimit();
  // Replies of several MiB come and go with every large ticket: keep such blocks in the heap
  // instead of mapping and faulting them in afresh each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // A peer closing mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // A container limited to fewer CPUs than its node shows would only be throttled by more loops.
  loopPool pool(loopCount(static_cast<unsigned>(cfg.loops), usableCores(), cgroupCpuLimit()));
  // Without a key the model is never called: no TLS library is initialised, which keeps an idle
  // fallback-only replica small.
  const bool keyed = !cfg.apiKey.empty();
  std::unique_ptr<llmClient> llm = keyed ? newLLMClient(cfg, pool.contexts()) : nullptr;
  const languageModel model = keyed ? llm->asModel() : languageModel{};
  const planner plans(log, keyed ? &model : nullptr);
  const server srv(plans);
  const routeTable routes = buildRoutes(srv);
  listener http(pool, routes, sessionSettingsFrom(cfg, log));

  std::string llmName =
      keyed ? std::string(texts::llmPrefix) + cfg.apiStyle : std::string(texts::llmOffline);
  log.info(texts::listeningEvent, {{"port", cfg.port}, {"llm", llmName}});
  // Diagnostics of the platform's kind: standard output carries only the service's events.
  for (const configWarning& w : checkConfig(cfg)) {
    std::fprintf(stderr, "%s\n", warningLine(w).c_str());
  }
  if (auto opened = http.open(cfg.port); !opened.ok()) {
    log.error(texts::serveEvent, {{"err", opened.err().text()}});
    log.flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::_Exit(1);
  }
  // The metrics port has a loop of its own that never drains, so readiness answers 503 all
  // through a drain and scrapes are not counted as requests.
  std::unique_ptr<loopPool> opsPool;
  std::unique_ptr<opsView> ops;
  std::unique_ptr<routeTable> opsRoutes;
  std::unique_ptr<listener> opsHTTP;
  if (!cfg.metricsPort.empty()) {
    opsPool = std::make_unique<loopPool>(1);
    ops = std::make_unique<opsView>(pool, routes, log, llm.get());
    opsRoutes = std::make_unique<routeTable>(buildOpsRoutes(*ops));
    opsHTTP = std::make_unique<listener>(*opsPool, *opsRoutes, opsSessionSettingsFrom(cfg));
    if (auto opened = opsHTTP->open(cfg.metricsPort); !opened.ok()) {
      log.error(texts::serveEvent, {{"err", "metrics: " + opened.err().text()}});
      log.flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      std::_Exit(1);
    }
  }
  const std::string boundPort = std::to_string(http.boundPort());
  const std::string metricsPort = opsHTTP ? std::to_string(opsHTTP->boundPort()) : std::string();
  const std::string origin = providerOrigin(cfg.baseURL);
  if (cfg.logDetail) {
    log.info("serving",
             {{"port", boundPort},
              {"dialect", keyed ? chooseDialect(cfg.apiStyle).name : "none (no api key)"},
              {"model", cfg.model},
              {"providerOrigin", origin.empty() ? "invalid" : origin},
              {"gate", cfg.token.empty() ? "off" : "on"},
              {"bodyLimit", std::to_string(cfg.bodyLimit)},
              {"headerLimit", std::to_string(cfg.headerLimit)},
              {"headerTimeoutMs", millisText(cfg.headerTimeout)},
              {"drainTimeoutMs", millisText(cfg.drainTimeout)},
              {"providerTimeoutMs", millisText(cfg.providerTimeout)},
              {"loops", std::to_string(pool.size())},
              {"metricsPort", metricsPort},
              {"accessLog", cfg.accessLog ? "on" : "off"}});
  }
  // Readiness for tools and tests; standard output carries only the service's events.
  std::fprintf(stderr, "zedored: serving on port %u\n", static_cast<unsigned>(http.boundPort()));
  if (opsHTTP) std::fprintf(stderr, "zedored: metrics on port %s\n", metricsPort.c_str());
  std::fflush(stderr);
  http.startAccepting();
  if (opsHTTP) {
    opsHTTP->startAccepting();
    opsPool->start(std::min<std::chrono::milliseconds>(std::chrono::seconds(1), cfg.headerTimeout));
  }
  // The deadline is checked once a second, or as often as it is short.
  pool.start(std::min<std::chrono::milliseconds>(
      {std::chrono::seconds(1), cfg.headerTimeout, cfg.bodyTimeout}));

  // Waiting for the signal, a second at a time: once no request has started or ended for a whole
  // second after a burst, the heap's free pages go back to the system (the trim threshold keeps
  // them while requests come and go).
  const timespec tick{1, 0};
  std::uint64_t seen = pool.activity();
  std::uint64_t trimmedAt = seen;
  for (;;) {
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    const std::uint64_t now = pool.activity();
    if (now == seen && now != trimmedAt) {
      giveMemoryBack(pool);
      trimmedAt = now;
    }
    seen = now;
  }
  // Readiness turns 503 before anything else of the drain happens.
  pool.drain().draining.store(true);
  const auto drainStarted = std::chrono::steady_clock::now();
  const requestCounts before = countRequests(pool);
  if (cfg.logDetail) {
    log.info("drain started", {{"requestsInFlight", std::to_string(before.inFlight)},
                               {"connections", std::to_string(pool.drain().live.load())}});
  }
  http.close();
  // The last part of the bound is kept for writing out the log lines still waiting; a reader
  // that has stalled cannot hold the exit past the bound.
  const auto flushReserve =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100), cfg.drainTimeout / 10);
  pool.drainFor(cfg.drainTimeout - flushReserve);
  const requestCounts after = countRequests(pool);
  if (cfg.logDetail) {
    log.info("drain ended", {{"finished", std::to_string(after.done - before.done)},
                             {"cut", std::to_string(after.inFlight)},
                             {"elapsedMs", formatMillis(elapsedSince(drainStarted))}});
  }
  log.flush(drainStarted + cfg.drainTimeout);
  // Requests still running are cut off here; skipping destructors avoids tearing down loops
  // that other threads are still running.
  std::_Exit(0);
}

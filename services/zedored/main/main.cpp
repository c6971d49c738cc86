// Process entry: builds the long-lived objects, serves, and drains on the first SIGINT/SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "llm/llm_client.hpp"
#include "base/config.hpp"
#include "http/listener.hpp"
#include "base/logger.hpp"
#include "main/handlers.hpp"

int main() {
  using namespace zedored;
  const config cfg = loadConfig();
  logger log;

  // Blocked before any thread starts, so every thread inherits it and only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Thousands of waiting requests each hold a client and a provider socket.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Replies of several MiB come and go with every large ticket: keep such blocks in the heap
  // instead of mapping and faulting them in afresh each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // A peer closing mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  loopPool pool(usableCores());
  auto llm = newLLMClient(cfg, log, pool.contexts());
  server srv(cfg, log, *llm);
  const routeTable routes = buildRoutes(srv);
  sessionSettings settings;
  settings.watchPeers = !cfg.apiKey.empty();
  listener http(pool, routes, settings);

  log.info("zedored-mock listening",
           {{"port", cfg.port},
            {"llm", cfg.apiKey.empty() ? std::string("fallback (no api key)")
                                       : "anthropic:" + cfg.apiStyle}});
  if (error err = http.open(cfg.port)) {
    log.error("serve", {{"err", err.text()}});
    std::_Exit(1);
  }
  // Readiness for tools and tests; standard output carries only the service's events.
  std::fprintf(stderr, "zedored: serving on port %u\n", static_cast<unsigned>(http.boundPort()));
  std::fflush(stderr);
  http.startAccepting();
  pool.start();

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  http.close();
  pool.drainFor(std::chrono::seconds(10));
  // Requests still running are cut off here; skipping destructors avoids tearing down loops
  // that other threads are still running.
  std::_Exit(0);
}

// Process entry: answers the command line, reads the settings, serves, and drains on the first
// SIGINT or SIGTERM. What it builds is in main/service.hpp.
#include <cstdio>
#include <cstdlib>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "base/os.hpp"
#include "main/heap.hpp"
#include "main/lifecycle.hpp"
#include "main/service.hpp"
#include "main/startup.hpp"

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
  const sigset_t stops = blockStopSignals();
  prepareProcess();
  keepLargeBlocks();

  service svc(cfg, log);
  // The process ends with _Exit, never through the service's destructors (main/service.hpp).
  if (!svc.start().ok()) {
    log.flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::_Exit(1);
  }
  // Once no request has started or ended for a whole second after a burst, the heap's free
  // pages go back to the system.
  idleTrimmer trimmer(svc.loops());
  waitForStop(stops, [&] { trimmer.tick(); });
  svc.drain();
  std::_Exit(0);
}

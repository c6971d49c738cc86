#include "main/service.hpp"

#include <algorithm>

#include "base/cgroup.hpp"
#include "base/texts.hpp"
#include "llm/second_model.hpp"
#include "main/lifecycle.hpp"
#include "main/routes.hpp"

namespace zedored {

namespace {

// The deadlines are checked once a second, or as often as the shortest of them.
std::chrono::milliseconds sweepPeriod(std::initializer_list<std::chrono::milliseconds> timeouts) {
  return std::min(std::chrono::milliseconds(std::chrono::seconds(1)), std::min(timeouts));
}

// The store's settings; the URL was checked when the configuration was read.
std::unique_ptr<sharedPlans> sharedPlansFrom(const config& cfg, loopPool& pool,
                                             bool modelConfigured) {
  if (cfg.cacheURL.empty()) return nullptr;
  auto endpoint = parseStoreURL(cfg.cacheURL);
  if (!endpoint.ok()) return nullptr;
  storeSettings s{std::move(*endpoint), cfg.cacheTimeout, cfg.caFile, cfg.caDir,
                  storedReplyLimit + 65536};
  return std::make_unique<sharedPlans>(cfg, std::move(s), pool.contexts(), modelConfigured);
}

}  // namespace

service::service(const config& cfg, logger& log)
    : cfg_(cfg),
      log_(log),
      // A container limited to fewer CPUs than its node shows would only be throttled by more
      // loops.
      pool_(loopCount(static_cast<unsigned>(cfg.loops), usableCores(), cgroupCpuLimit())),
      llm_(cfg.apiKey.empty() ? nullptr
                              : newLLMClient(cfg, pool_.contexts(), secondModelInUse(cfg) ? 2 : 1,
                                             secondModelInUse(cfg).has_value())),
      model_(llm_ ? llm_->asModel() : languageModel{}),
      secondLLM_(secondModelInUse(cfg)
                     ? newLLMClient(*secondModelInUse(cfg), pool_.contexts(), 2, true)
                     : nullptr),
      secondModel_(secondLLM_ ? secondLLM_->asModel() : languageModel{}),
      plans_(log, llm_ ? &model_ : nullptr, pool_.size(), cfg.overloadStatus != 0,
             secondLLM_ ? &secondModel_ : nullptr, planTimeoutOf(cfg)),
      shared_(sharedPlansFrom(cfg, pool_, llm_ != nullptr)),
      srv_(plans_, clientSignalsFrom(cfg), shared_.get()),
      routes_(buildRoutes(srv_, corsPolicyFrom(cfg.corsAllowOrigins, exposedHeaders(cfg)))),
      settings_(sessionSettingsFrom(cfg, log)),
      http_(pool_, routes_, settings_, log) {
  if (!cfg.metricsPort.empty()) {
    opsPool_ = std::make_unique<loopPool>(1);
    ops_ = std::make_unique<opsView>(pool_, routes_, plans_, log, llm_.get(), secondLLM_.get(),
                                     shared_.get());
    opsRoutes_ = std::make_unique<routeTable>(buildOpsRoutes(*ops_));
    opsHTTP_ = std::make_unique<listener>(*opsPool_, *opsRoutes_, opsSessionSettingsFrom(cfg), log);
  }
}

result<void> service::start() {
  logListening(log_, cfg_);
  if (auto opened = http_.open(cfg_.port); !opened.ok()) {
    log_.error(texts::serveEvent, {{"err", opened.err().text()}});
    return opened;
  }
  if (opsHTTP_) {
    if (auto opened = opsHTTP_->open(cfg_.metricsPort); !opened.ok()) {
      log_.error(texts::serveEvent, {{"err", "metrics: " + opened.err().text()}});
      return opened;
    }
  }
  const std::string metricsPort = opsHTTP_ ? std::to_string(opsHTTP_->boundPort()) : std::string();
  logServing(log_, cfg_, http_.boundPort(), metricsPort, pool_.size());
  announceReady(http_.boundPort(), metricsPort);
  http_.startAccepting();
  if (opsHTTP_) {
    opsHTTP_->startAccepting();
    opsPool_->start(sweepPeriod({cfg_.headerTimeout}));
  }
  if (shared_) shared_->start();
  pool_.start(sweepPeriod({cfg_.headerTimeout, cfg_.bodyTimeout}));
  return {};
}

void service::drain() {
  // Readiness turns 503 before anything else of the drain happens.
  pool_.drain().draining.store(true);
  const auto started = std::chrono::steady_clock::now();
  const requestCounts before = countRequests(pool_);
  if (cfg_.logDetail) logDrainStarted(log_, before, pool_.drain().live.load());
  http_.close();
  // The last part of the bound is kept for writing out the log lines still waiting; a reader
  // that has stalled cannot hold the exit past the bound.
  const auto flushReserve =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100), cfg_.drainTimeout / 10);
  pool_.drainFor(cfg_.drainTimeout - flushReserve);
  if (cfg_.logDetail) logDrainEnded(log_, before, countRequests(pool_), started);
  log_.flush(started + cfg_.drainTimeout);
}

void service::stop() {
  // The metrics port's loop reads the service loops' states: it ends first.
  if (opsPool_) opsPool_->stop();
  pool_.stop();
}

}  // namespace zedored

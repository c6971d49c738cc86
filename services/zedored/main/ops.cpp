/*
 * Gathers the numbers behind a metrics scrape and answers the two ops endpoints. opsView keeps
 * references to the service's live objects; scrape() collects pointers to each loop's series, adds
 * the guard, store, log and build values, and hands the lot to renderMetrics, which does the
 * summing. buildOpsRoutes wraps the view in handlers that keep a reference to it, so the view must
 * outlive the returned table.
 */
#include "main/ops.hpp"

#include "base/texts.hpp"
#include "main/service_metrics.hpp"
#include "main/startup.hpp"

namespace zedored {

namespace asio = boost::asio;

opsView::opsView(loopPool& p, const routeTable& routes, const planner& pl, const logger& l,
                 const llmClient* m, const llmClient* second, const sharedPlans* sh)
    : pool(p), plans(pl), log(l), model(m), second(second), shared(sh) {
  for (std::size_t i = 0; i < routes.size() && i < maxRoutes; ++i) {
    // Both vectors are filled in table order, because renderMetrics uses a row's index to find
    // that route's counters. Rows from maxRoutes on are left out.
    routeNames.push_back(routes.at(i).path);
    latencyRoutes.push_back(routes.at(i).timed ? 1 : 0);
  }
}

std::string opsView::scrape() const {
  std::vector<const requestSeries*> requests;
  for (std::size_t i = 0; i < pool.size(); ++i) requests.push_back(&pool.state(i).series());
  std::vector<const planSeries*> planned;
  for (std::size_t i = 0; i < plans.loops(); ++i) planned.push_back(&plans.series(i));
  std::vector<const providerSeries*> calls;
  // Testing the pointer in the loop condition leaves the list empty without a model, so its sums
  // come out as zero.
  for (std::size_t i = 0; model != nullptr && i < model->loops(); ++i) {
    calls.push_back(&model->series(i));
  }
  std::vector<const providerSeries*> secondCalls;
  for (std::size_t i = 0; second != nullptr && i < second->loops(); ++i) {
    secondCalls.push_back(&second->series(i));
  }
  std::vector<const storeSeries*> stored;
  for (std::size_t i = 0; shared != nullptr && i < shared->loops(); ++i) {
    stored.push_back(&shared->series(i));
  }
  // A span of bool cannot view the chars, hence this copy. The constructor's cap on rows keeps i
  // inside the array.
  bool flags[maxRoutes] = {};
  for (std::size_t i = 0; i < latencyRoutes.size(); ++i) flags[i] = latencyRoutes[i] != 0;
  scrapeInput in;
  in.requests = requests;
  in.plans = planned;
  in.calls = calls;
  in.routeNames = routeNames;
  in.latencyRoutes = std::span<const bool>(flags, latencyRoutes.size());
  in.openConnections = pool.drain().live.load(std::memory_order_relaxed);
  modelGuardStats guards;
  if (model != nullptr) {
    guards = model->guardStats();
    // This pointer, like secondGuards and the latencyRoutes span, refers to a local of this
    // function, so rendering has to finish before it returns.
    in.guards = &guards;
  }
  modelGuardStats secondGuards;
  // The same model at another origin is still another series.
  std::string secondName;
  if (model != nullptr && second != nullptr) {
    secondName = second->modelName();
    // Two models both named "m" become "m" and "m (fallback)"; with equal names their samples
    // would carry identical labels.
    if (secondName == model->modelName()) secondName += " (fallback)";
    secondGuards = second->guardStats();
    in.secondCalls = secondCalls;
    in.secondGuards = &secondGuards;
    in.model = model->modelName();
    in.secondModel = secondName;
  }
  in.store = stored;
  in.storeConfigured = shared != nullptr;
  in.storeUp = shared != nullptr && shared->health().up();
  in.logLinesDropped = log.dropped();
  in.version = buildVersion();
  in.commit = buildCommit();
  return renderMetrics(in);
}

namespace {

reply text(unsigned status, std::string_view contentType, std::string body) {
  reply w;
  w.status = status;
  w.contentType = contentType;
  w.body = std::move(body);
  return w;
}

}  // namespace

routeTable buildOpsRoutes(const opsView& view) {
  auto metrics = [&view](const request&, requestBody, requestContext&) -> asio::awaitable<reply> {
    co_return text(200, "text/plain; version=0.0.4; charset=utf-8", view.scrape());
  };
  auto ready = [&view](const request&, requestBody, requestContext&) -> asio::awaitable<reply> {
    // Relaxed is enough: the flag is read alone and no other data is published through it.
    const bool draining = view.pool.drain().draining.load(std::memory_order_relaxed);
    co_return draining ? text(503, "text/plain; charset=utf-8", std::string(texts::drainingBody))
                       : text(200, "text/plain; charset=utf-8", std::string(texts::readyBody));
  };
  std::vector<route> rows;
  rows.push_back({"/metrics", {"GET", "HEAD"}, false, bodyPolicy::none, metrics});
  rows.push_back({"/readyz", {"GET", "HEAD"}, false, bodyPolicy::none, ready});
  return routeTable(std::move(rows));
}

}  // namespace zedored

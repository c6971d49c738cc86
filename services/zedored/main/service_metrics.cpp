/*
 * Renders one scrape as Prometheus text. The counters live in one series object per loop, and
 * nothing is added up until here: each append function sums a slot over the loops it is given and
 * writes a family header followed by its samples. renderMetrics calls them in a fixed order and
 * skips the guard and store families when there is nothing behind them. With a second model,
 * modelsOf splits the model path's numbers in two and withModel adds the label that tells them
 * apart; with one model that label is absent.
 */
#include "main/service_metrics.hpp"

#include <algorithm>
#include <vector>

#include "base/texts.hpp"

namespace zedored {

namespace {

// pick chooses which histogram of a series to add, so the same loop serves request and provider
// latency. With no loops the result is an empty histogram.
template <class Series, class Pick>
summedHistogram sumHistograms(std::span<const Series* const> loops, Pick pick) {
  summedHistogram h;
  for (const Series* m : loops) h.add(pick(*m));
  return h;
}

// The requests each route answered, by status, and the timed routes' latency.
void appendRequests(std::string& out, const scrapeInput& in) {
  // The unmatched slot has no entry in routeNames, so it is tested before indexing.
  const auto routeName = [&](std::size_t slot) {
    return slot == unmatchedRoute ? std::string_view("unmatched") : in.routeNames[slot];
  };
  // The cap keeps r inside the per-route arrays, even if more names are passed in.
  const std::size_t rows = std::min(in.routeNames.size(), maxRoutes);
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < rows; ++i) slots.push_back(i);
  slots.push_back(unmatchedRoute);

  appendFamily(out, "zedored_http_requests_total", "counter",
               "Requests answered on the service port, by route and status.");
  for (std::size_t r : slots) {
    for (std::size_t s = 0; s < statusSlots; ++s) {
      // One sample per route and status, whatever the number of loops: 3 on one loop and 4 on
      // another give a single line of 7.
      std::uint64_t n = 0;
      for (const requestSeries* m : in.requests) n += m->requests[r][s].get();
      // Absent series read as zero; the table's own routes always show their 200 line.
      if (n == 0 && !(r != unmatchedRoute && s == 0)) continue;
      std::string statusText;
      // Slots below the size of countedStatuses take their code from it; what lies past it has no
      // code of its own and reads "other".
      if (s < countedStatuses.size()) {
        appendDecimal(statusText, static_cast<std::uint64_t>(countedStatuses[s]));
      } else {
        statusText = "other";
      }
      appendSample(out, "zedored_http_requests_total",
                   labelPair("route", routeName(r)) + "," + labelPair("status", statusText), n);
    }
  }

  appendFamily(out, "zedored_http_request_duration_seconds", "histogram",
               "Time from a planning request's head to its reply, by route.");
  for (std::size_t r = 0; r < rows; ++r) {
    // The size test comes first, so a latencyRoutes shorter than the names counts as untimed
    // instead of being read past its end.
    if (r >= in.latencyRoutes.size() || !in.latencyRoutes[r]) continue;
    // The spelled-out reference return type matters: without it the lambda would return the
    // histogram by value.
    appendHistogram(out, "zedored_http_request_duration_seconds", labelPair("route", routeName(r)),
                    sumHistograms(in.requests, [r](const requestSeries& m) -> const histogram& {
                      return m.latency[r];
                    }));
  }
}

// labels with the model's, once there are two models to tell apart.
std::string withModel(const scrapeInput& in, std::string labels, std::string_view model) {
  if (in.secondModel.empty()) return labels;
  // The comma goes in only after existing labels: kind="input" becomes kind="input",model="m",
  // while an empty string becomes just model="m".
  if (!labels.empty()) labels.push_back(',');
  return labels + escapedLabelPair("model", model);
}

void appendPlans(std::string& out, const scrapeInput& in) {
  appendFamily(out, "zedored_plans_total", "counter",
               "Plans made, by source (model or fallback) and the fallback's reason.");
  // Plans the second model made; they are also part of the model source's count, from which they
  // are subtracted below.
  std::uint64_t bySecond = 0;
  for (const planSeries* m : in.plans) bySecond += m->secondPlans.get();
  // Source slot 0 is skipped and gets no line.
  for (std::size_t src = 1; src < planSourceCount; ++src) {
    for (const fallbackReason why : plannedReasons) {
      const bool model = src == static_cast<std::size_t>(planSource::model);
      // Keeps the pairs that make sense: the model source with no reason, and any other source
      // with a real one. Those pairs are written even at zero, so a series exists before its first
      // plan.
      if (model != (why == fallbackReason::none())) continue;
      std::uint64_t n = 0;
      for (const planSeries* m : in.plans) n += m->plans[src][why.slot()].get();
      const std::string_view reason = model ? "none" : why.name();
      const std::string labels = labelPair("source", sourceName(static_cast<planSource>(src))) +
                                 "," + labelPair("reason", reason);
      if (model && !in.secondModel.empty()) {
        // Splits one count in two without changing the total: 10 model plans, 3 of them by the
        // second model, give 7 and 3.
        appendSample(out, "zedored_plans_total", withModel(in, labels, in.model), n - bySecond);
        appendSample(out, "zedored_plans_total", withModel(in, labels, in.secondModel), bySecond);
        continue;
      }
      // A model plan gets here only when there is one model, and then withModel adds no label. The
      // fallback's name therefore appears on fallback plans alone.
      appendSample(out, "zedored_plans_total", withModel(in, labels, texts::fallbackModel), n);
    }
  }
}

// One model's share of the model path's series.
struct modelView {
  // scrape() fills in the first model's name only when there are two; with one, withModel ignores
  // it.
  std::string_view name;
  std::span<const providerSeries* const> calls;
  // nullptr without a model; its calls are then empty as well.
  const modelGuardStats* guards;
  std::uint64_t retries;
};

// Returns the first model's entry in every case, even with no model configured, so the call
// families still show zeros. A second entry follows only when secondModel has a name.
std::vector<modelView> modelsOf(const scrapeInput& in) {
  std::uint64_t retries = 0;
  std::uint64_t secondRetries = 0;
  for (const planSeries* m : in.plans) {
    retries += m->retries.get();
    secondRetries += m->secondRetries.get();
  }
  // The planner's retries cover both models: 5 in total with 2 by the second leave 3 for the
  // first.
  std::vector<modelView> out{{in.model, in.calls, in.guards, retries - secondRetries}};
  if (!in.secondModel.empty()) {
    out.push_back({in.secondModel, in.secondCalls, in.secondGuards, secondRetries});
  }
  return out;
}

// Requests and model calls in flight, and what the provider calls took and returned.
void appendCalls(std::string& out, const scrapeInput& in) {
  // The models are looped over again for each family, not once around them all, because the text
  // format wants a family's samples together under its header.
  const std::vector<modelView> models = modelsOf(in);
  std::int64_t requestsInFlight = 0;
  for (const requestSeries* m : in.requests) requestsInFlight += m->requestsInFlight.get();
  appendFamily(out, "zedored_requests_in_flight", "gauge", "Requests read and not yet answered.");
  appendSample(out, "zedored_requests_in_flight", "", requestsInFlight);
  appendFamily(out, "zedored_model_calls_in_flight", "gauge",
               "Provider calls waiting for their reply.");
  for (const modelView& v : models) {
    std::int64_t inFlight = 0;
    for (const providerSeries* m : v.calls) inFlight += m->modelCallsInFlight.get();
    appendSample(out, "zedored_model_calls_in_flight", withModel(in, "", v.name), inFlight);
  }

  appendFamily(out, "zedored_provider_call_duration_seconds", "histogram",
               "Time of one provider call, from sending to the reply or the failure.");
  for (const modelView& v : models) {
    appendHistogram(out, "zedored_provider_call_duration_seconds", withModel(in, "", v.name),
                    sumHistograms(v.calls, [](const providerSeries& m) -> const histogram& {
                      return m.providerLatency;
                    }));
  }

  appendFamily(out, "zedored_provider_responses_total", "counter",
               "Provider calls by the status of the reply; none: no reply (transport failure).");
  for (const modelView& v : models) {
    // Apart from the two ends, a slot's index is the status code itself: what is counted in slot
    // 200 is written as status "200". Slot 0 holds calls that got no reply and the last slot the
    // remaining codes.
    for (std::size_t s = 0; s < providerStatusSlots; ++s) {
      std::uint64_t n = 0;
      for (const providerSeries* m : v.calls) n += m->providerStatuses[s].get();
      // With a slot for each code, writing the zeros would flood the scrape, so a status shows up
      // once it has been seen.
      if (n == 0) continue;
      std::string statusText;
      if (s == 0) {
        statusText = "none";
      } else if (s == providerStatusSlots - 1) {
        statusText = "other";
      } else {
        appendDecimal(statusText, static_cast<std::uint64_t>(s));
      }
      appendSample(out, "zedored_provider_responses_total",
                   withModel(in, labelPair("status", statusText), v.name), n);
    }
  }

  appendFamily(
      out, "zedored_provider_tokens_total", "counter",
      "Tokens the provider's replies were billed for; input includes cached prompt tokens.");
  for (const modelView& v : models) {
    // Index 0 is input and 1 is output, the order in which the two samples below read them.
    std::uint64_t tokens[2] = {};
    for (const providerSeries* m : v.calls) {
      for (std::size_t k = 0; k < 2; ++k) tokens[k] += m->providerTokens[k].get();
    }
    appendSample(out, "zedored_provider_tokens_total",
                 withModel(in, labelPair("kind", "input"), v.name), tokens[0]);
    appendSample(out, "zedored_provider_tokens_total",
                 withModel(in, labelPair("kind", "output"), v.name), tokens[1]);
  }

  appendFamily(out, "zedored_model_retries_total", "counter",
               "Corrective retries after an answer that did not fit.");
  for (const modelView& v : models) {
    appendSample(out, "zedored_model_retries_total", withModel(in, "", v.name), v.retries);
  }
  appendFamily(out, "zedored_model_calls_cancelled_total", "counter",
               "Provider calls ended because the client left.");
  for (const modelView& v : models) {
    std::uint64_t cancelled = 0;
    for (const providerSeries* m : v.calls) cancelled += m->cancelledModelCalls.get();
    appendSample(out, "zedored_model_calls_cancelled_total", withModel(in, "", v.name), cancelled);
  }
  appendFamily(out, "zedored_provider_replies_over_budget_total", "counter",
               "Provider calls whose reply would have passed LLM_REPLY_BUDGET: read no further, "
               "they failed with no reply.");
  for (const modelView& v : models) {
    std::uint64_t overBudget = 0;
    for (const providerSeries* m : v.calls) overBudget += m->repliesOverBudget.get();
    appendSample(out, "zedored_provider_replies_over_budget_total", withModel(in, "", v.name),
                 overBudget);
  }
}

// The cap on calls in flight and the circuit breaker, with a model only.
void appendGuards(std::string& out, const scrapeInput& in) {
  // Precondition: in.guards is not null. renderMetrics checks it, and the breaker test below
  // dereferences it without asking again.
  const std::vector<modelView> models = modelsOf(in);
  appendFamily(
      out, "zedored_model_calls_limit", "gauge",
      "Provider calls allowed in flight at once (LLM_MAX_IN_FLIGHT); beyond, plans fall back.");
  for (const modelView& v : models) {
    if (v.guards == nullptr) continue;
    appendSample(out, "zedored_model_calls_limit", withModel(in, "", v.name), v.guards->callLimit);
  }
  // With two models, each holds its share of the process's budget.
  appendFamily(out, "zedored_provider_reply_budget_bytes", "gauge",
               "Bytes of provider replies held at once at most (LLM_REPLY_BUDGET); a call whose "
               "reply would pass them fails.");
  for (const modelView& v : models) {
    if (v.guards == nullptr) continue;
    appendSample(out, "zedored_provider_reply_budget_bytes", withModel(in, "", v.name),
                 v.guards->replyBudget);
  }
  // Both models' breakers are on or off together: one setting makes them.
  if (!in.guards->breakerOn) return;
  // The order is part of the contract: breakerPhase and breakerTransitions are indexed by it, so 0
  // is closed, 1 open and 2 half_open.
  static constexpr std::string_view phases[] = {"closed", "open", "half_open"};
  appendFamily(out, "zedored_model_breaker_state", "gauge",
               "The circuit breaker's state: 1 for the current one.");
  for (const modelView& v : models) {
    if (v.guards == nullptr) continue;
    // Writes all three states each time, so a query always finds them: phase 1 gives closed 0,
    // open 1, half_open 0.
    for (std::size_t i = 0; i < 3; ++i) {
      appendSample(out, "zedored_model_breaker_state",
                   withModel(in, labelPair("state", phases[i]), v.name),
                   std::uint64_t{v.guards->breakerPhase == i ? 1u : 0u});
    }
  }
  appendFamily(out, "zedored_model_breaker_transitions_total", "counter",
               "Circuit breaker transitions, by the state entered.");
  for (const modelView& v : models) {
    if (v.guards == nullptr) continue;
    for (std::size_t i = 0; i < 3; ++i) {
      appendSample(out, "zedored_model_breaker_transitions_total",
                   withModel(in, labelPair("to", phases[i]), v.name),
                   v.guards->breakerTransitions[i]);
    }
  }
}

// The shared store's families, only while it is configured.
void appendStore(std::string& out, const scrapeInput& in) {
  appendFamily(out, "zedored_cache_requests_total", "counter",
               "Plan cache lookups and writes, by result: hit, miss, stored, bypass (the request's "
               "Cache-Control, or no model), error (the store failed or was unreachable).");
  // The position of a name is the slot its count is read from, so names and slots must keep the
  // same order. Zero results are written too.
  for (std::size_t r = 0; r < cacheResultNames.size(); ++r) {
    std::uint64_t n = 0;
    for (const storeSeries* m : in.store) n += m->cache[r].get();
    appendSample(out, "zedored_cache_requests_total", labelPair("result", cacheResultNames[r]), n);
  }
  appendFamily(out, "zedored_idempotency_total", "counter",
               "Requests with an Idempotency-Key, by result: recorded, replayed, conflict (still "
               "in progress), mismatch (another request).");
  for (std::size_t r = 0; r < idempotencyResultNames.size(); ++r) {
    std::uint64_t n = 0;
    for (const storeSeries* m : in.store) n += m->idempotency[r].get();
    appendSample(out, "zedored_idempotency_total", labelPair("result", idempotencyResultNames[r]),
                 n);
  }
  appendFamily(out, "zedored_cache_store_duration_seconds", "histogram",
               "Time of one operation on the shared store, failures included.");
  // Declared outside the bucket loop and never reset, since a Prometheus bucket counts everything
  // up to its bound. Slots holding 2, 3 and 1 come out as 2, 5 and 6.
  std::uint64_t cumulative = 0;
  std::uint64_t sumMicros = 0;
  for (const storeSeries* m : in.store) sumMicros += m->latencySumMicros.get();
  // Runs one step past the bounds: the extra slot holds the operations slower than the last bound
  // and becomes the +Inf bucket.
  for (std::size_t i = 0; i <= storeLatencyBounds.size(); ++i) {
    for (const storeSeries* m : in.store) cumulative += m->latency[i].get();
    std::string le = "le=\"";
    if (i < storeLatencyBounds.size()) {
      appendDecimal(le, storeLatencyBounds[i]);
    } else {
      le.append("+Inf");
    }
    le.push_back('"');
    appendSample(out, "zedored_cache_store_duration_seconds_bucket", le, cumulative);
  }
  // Kept in microseconds, reported in seconds: 2500000 becomes 2.5.
  appendSample(out, "zedored_cache_store_duration_seconds_sum", "",
               static_cast<double>(sumMicros) / 1e6);
  // Reuses the +Inf total instead of summing again, so the two agree, as the format demands, even
  // if loops count more operations meanwhile.
  appendSample(out, "zedored_cache_store_duration_seconds_count", "", cumulative);
  appendFamily(out, "zedored_cache_up", "gauge",
               "1 while every loop's connection to the shared store is ready, else 0.");
  appendSample(out, "zedored_cache_up", "", std::uint64_t{in.storeUp ? 1u : 0u});
}

}  // namespace

std::string renderMetrics(const scrapeInput& in) {
  std::string out;
  // A starting capacity that saves regrowth, not a limit on the text.
  out.reserve(16384);
  appendRequests(out, in);
  appendPlans(out, in);
  appendCalls(out, in);
  // Without a model there are no guards, and this test is what lets appendGuards dereference the
  // pointer.
  if (in.guards != nullptr) appendGuards(out, in);
  if (in.storeConfigured) appendStore(out, in);
  appendFamily(out, "zedored_open_connections", "gauge", "Connections open on the service port.");
  appendSample(out, "zedored_open_connections", "", in.openConnections);
  appendFamily(out, "zedored_log_lines_dropped_total", "counter",
               "Log lines dropped because standard output was not read fast enough.");
  appendSample(out, "zedored_log_lines_dropped_total", "", in.logLinesDropped);

  appendFamily(out, "zedored_build_info", "gauge",
               "The version and commit this binary was built from.");
  // The value is a constant 1; the information is in the labels, which are escaped because their
  // text comes from the build.
  appendSample(
      out, "zedored_build_info",
      escapedLabelPair("version", in.version) + "," + escapedLabelPair("commit", in.commit), 1);

  appendProcessSeries(out);
  return out;
}

}  // namespace zedored

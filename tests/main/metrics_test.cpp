/*
 * Checks the metrics page as text, with no server: tests count directly into per-loop series, pass
 * pointers to them in a scrapeInput, call renderMetrics and read the result back line by line.
 * Lookups use the exact series text, name and labels in printed order, so a reordered label fails
 * a test just as a wrong count does. The summing across loops, the zero lines and the model labels
 * are checked this way, while the histogram and the milliseconds text are tested directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "main/service_metrics.hpp"

namespace {

using namespace zedored;

// The position here is the route index used in the request counters: requests[0] is /healthz and
// requests[1] is /v1/atomize.
const std::string_view routeNames[] = {"/healthz", "/v1/atomize"};
// Runs parallel to routeNames. The false for /healthz is why its duration series is expected to be
// absent.
const bool timed[] = {false, true};

// One loop's series of each kind.
struct loopSeries {
  requestSeries requests;
  planSeries plans;
  providerSeries calls;
};

// Only regroups pointers by kind and adds nothing up, so every total a test sees was summed by
// renderMetrics.
std::string render(const std::vector<const loopSeries*>& loops) {
  std::vector<const requestSeries*> requests;
  std::vector<const planSeries*> plans;
  std::vector<const providerSeries*> calls;
  for (const loopSeries* l : loops) {
    requests.push_back(&l->requests);
    plans.push_back(&l->plans);
    calls.push_back(&l->calls);
  }
  scrapeInput in;
  in.requests = requests;
  in.plans = plans;
  in.calls = calls;
  in.routeNames = routeNames;
  in.latencyRoutes = timed;
  // One figure for the whole page, not one per loop: it still reads 3 when two loops are rendered.
  in.openConnections = 3;
  return renderMetrics(in);
}

// The value of the sample line that starts with series (name and labels) exactly.
std::string valueOf(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The match must start at position 0, and the added space ends the name, so a longer name or
    // one followed by labels is not taken for it.
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  // Keeps a series that is missing apart from one printed with the value 0; the tests rely on the
  // difference.
  return "<absent>";
}

// Series names and labels without their values.
std::vector<std::string> seriesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Cuts at the last space because a label value may itself contain spaces.
    out.push_back(line.substr(0, line.rfind(' ')));
  }
  return out;
}

// Only the status counters and the retries scale with n. Each call adds three latencies and one
// plan whatever n is, so filling two loops with 2 and 5 gives 7 requests per series but 6
// latencies and 2 plans.
void fill(loopSeries& m, std::uint64_t n) {
  m.requests.requests[0][statusSlot(200)].add(n);
  m.requests.requests[1][statusSlot(200)].add(n);
  m.requests.requests[unmatchedRoute][statusSlot(404)].add(n);
  for (std::uint64_t i = 0; i < 3; ++i)
    m.requests.latency[1].observe(std::chrono::milliseconds(30));
  planTrace t;
  t.source = planSource::fallback;
  t.reason = fallbackReason::of(errorKind::providerStatus);
  m.plans.count(t);
  m.calls.providerStatuses[503].add(n);
  m.plans.retries.add(n);
}

TEST(Metrics, LoopsAreSummedPerSeries) {
  auto a = std::make_unique<loopSeries>();
  auto b = std::make_unique<loopSeries>();
  fill(*a, 2);
  fill(*b, 5);
  // No slot of its own exists for 999, so this single count is expected under status="other".
  b->requests.requests[0][statusSlot(999)].add();  // a status outside the counted ones
  const std::string text = render({a.get(), b.get()});
  // The duration sum is 6 observations of 0.03 s, hence 0.18. A request status that was never
  // counted has no line at all, whereas a plan series without plans is still printed as 0.
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {R"(zedored_http_requests_total{route="/healthz",status="200"})", "7"},
      {R"(zedored_http_requests_total{route="/healthz",status="other"})", "1"},
      {R"(zedored_http_requests_total{route="unmatched",status="404"})", "7"},
      {R"(zedored_http_requests_total{route="/healthz",status="404"})", "<absent>"},
      // 30 ms lies above the 25 ms bound and within the 50 ms one: buckets are cumulative.
      {R"(zedored_http_request_duration_seconds_bucket{route="/v1/atomize",le="0.025"})", "0"},
      {R"(zedored_http_request_duration_seconds_bucket{route="/v1/atomize",le="0.05"})", "6"},
      {R"(zedored_http_request_duration_seconds_bucket{route="/v1/atomize",le="+Inf"})", "6"},
      {R"(zedored_http_request_duration_seconds_count{route="/v1/atomize"})", "6"},
      {R"(zedored_http_request_duration_seconds_sum{route="/v1/atomize"})", "0.18"},
      {R"(zedored_http_request_duration_seconds_count{route="/healthz"})", "<absent>"},
      {R"(zedored_plans_total{source="fallback",reason="provider_status"})", "2"},
      {R"(zedored_plans_total{source="model",reason="none"})", "0"},
      {R"(zedored_provider_responses_total{status="503"})", "7"},
      {"zedored_model_retries_total", "7"},
      {"zedored_open_connections", "3"},
  };
  for (const auto& row : rows) EXPECT_EQ(valueOf(text, row.series), row.value) << row.series;
  EXPECT_NE(valueOf(text, "process_resident_memory_bytes"), "0");
  // Needed beside the check against 0, which a missing series would also pass.
  EXPECT_NE(valueOf(text, "process_resident_memory_bytes"), "<absent>");
}

// Both loops see the same kinds of events, once and a million times. Values are stripped before
// comparing, so only a series added, lost or moved by volume can fail this.
TEST(Metrics, SeriesDoNotGrowWithTraffic) {
  auto few = std::make_unique<loopSeries>();
  auto many = std::make_unique<loopSeries>();
  fill(*few, 1);
  fill(*many, 1'000'000);
  EXPECT_EQ(seriesOf(render({few.get()})), seriesOf(render({many.get()})));
}

// The plan series are the log's fallbackReason values, in this order; each counts its own
// reason only.
TEST(Metrics, PlanSeriesNameEachReasonOnce) {
  const struct {
    fallbackReason reason;
    const char* series;
  } rows[] = {
      {fallbackReason::none(), R"(zedored_plans_total{source="model",reason="none"})"},
      {fallbackReason::noKey(), R"(zedored_plans_total{source="fallback",reason="no_key"})"},
      {fallbackReason::of(errorKind::providerStatus),
       R"(zedored_plans_total{source="fallback",reason="provider_status"})"},
      {fallbackReason::of(errorKind::transport),
       R"(zedored_plans_total{source="fallback",reason="transport"})"},
      {fallbackReason::of(errorKind::invalidAnswer),
       R"(zedored_plans_total{source="fallback",reason="invalid_answer"})"},
      {fallbackReason::of(errorKind::cancelled),
       R"(zedored_plans_total{source="fallback",reason="cancelled"})"},
      {fallbackReason::of(errorKind::inFlightLimit),
       R"(zedored_plans_total{source="fallback",reason="in_flight_limit"})"},
      {fallbackReason::of(errorKind::breakerOpen),
       R"(zedored_plans_total{source="fallback",reason="breaker_open"})"},
      {fallbackReason::draining(), R"(zedored_plans_total{source="fallback",reason="draining"})"},
  };
  std::vector<std::string> want;
  for (const auto& r : rows) want.emplace_back(r.series);
  auto idle = std::make_unique<loopSeries>();
  std::vector<std::string> plans;
  // Nothing was counted in this loop, so the plan series must all be printed from the start, at
  // zero.
  for (const auto& s : seriesOf(render({idle.get()}))) {
    if (s.rfind("zedored_plans_total{", 0) == 0) plans.push_back(s);
  }
  EXPECT_EQ(plans, want);
  for (const auto& r : rows) {
    // A new loop for each reason keeps earlier plans out, so exactly one series may read 1.
    auto one = std::make_unique<loopSeries>();
    planTrace t;
    t.source = r.reason == fallbackReason::none() ? planSource::model : planSource::fallback;
    t.reason = r.reason;
    one->plans.count(t);
    const std::string text = render({one.get()});
    for (const auto& other : rows) {
      // Both references point into rows, so equal addresses mean the same row; the other eight
      // must stay at 0.
      EXPECT_EQ(valueOf(text, other.series), &other == &r ? "1" : "0") << r.series;
    }
  }
}

// With a second model every series of the model path names its model, each model's from its
// own loops' counters; without one the page has no model label at all.
TEST(Metrics, ModelLabelOnlyWithASecondModel) {
  auto first = std::make_unique<loopSeries>();
  auto second = std::make_unique<loopSeries>();
  fill(*first, 2);
  second->calls.providerStatuses[200].add(5);
  planTrace t;
  t.source = planSource::model;
  // Moves this plan to the second model's series although it is counted in the first loop's plans:
  // m2 reads 1 and m1 reads 0.
  t.askedSecond = true;
  first->plans.count(t);
  first->plans.retries.add();
  // The retries counter includes the second model's retries. It holds 2 from fill plus 1, and
  // secondRetries holds 1, so m1 is expected to show 3 - 1 = 2 and m2 shows 1.
  first->plans.secondRetries.add();
  const std::vector<const requestSeries*> requests{&first->requests};
  const std::vector<const planSeries*> plans{&first->plans};
  const std::vector<const providerSeries*> calls{&first->calls};
  const std::vector<const providerSeries*> secondCalls{&second->calls};
  modelGuardStats guards;
  guards.callLimit = 7;
  guards.breakerOn = true;
  scrapeInput in;
  in.requests = requests;
  in.plans = plans;
  in.calls = calls;
  in.routeNames = routeNames;
  in.latencyRoutes = timed;
  in.guards = &guards;
  // Rendered before the second model's fields are set below; the same input then serves for both
  // pages.
  const std::string alone = renderMetrics(in);
  EXPECT_EQ(alone.find("model="), std::string::npos);

  in.secondCalls = secondCalls;
  in.secondGuards = &guards;
  in.model = "m1";
  in.secondModel = "m2";
  const std::string text = renderMetrics(in);
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {R"(zedored_provider_responses_total{status="503",model="m1"})", "2"},
      {R"(zedored_provider_responses_total{status="200",model="m2"})", "5"},
      {R"(zedored_provider_responses_total{status="503",model="m2"})", "<absent>"},
      {R"(zedored_plans_total{source="model",reason="none",model="m1"})", "0"},
      {R"(zedored_plans_total{source="model",reason="none",model="m2"})", "1"},
      {R"(zedored_plans_total{source="fallback",reason="provider_status",model="offline-fallback"})",
       "1"},
      {R"(zedored_model_retries_total{model="m1"})", "2"},
      {R"(zedored_model_retries_total{model="m2"})", "1"},
      {R"(zedored_model_calls_limit{model="m2"})", "7"},
      {R"(zedored_model_breaker_state{state="closed",model="m2"})", "1"},
      {R"(zedored_provider_call_duration_seconds_count{model="m2"})", "0"},
  };
  for (const auto& row : rows) EXPECT_EQ(valueOf(text, row.series), row.value) << row.series;
  // Every series of the model path, and only those, carry the label.
  for (const auto& series : seriesOf(text)) {
    const bool modelPath = series.rfind("zedored_model", 0) == 0 ||
                           series.rfind("zedored_provider", 0) == 0 ||
                           series.rfind("zedored_plans", 0) == 0;
    // Compares two booleans, so it fails both for a model-path series without the label and for
    // any other series that has it.
    EXPECT_EQ(series.find("model=\"") != std::string::npos, modelPath) << series;
  }
}

// A bound belongs to its own bucket: 5000 us lands in bucket 0 and 5001 us in bucket 1. The slot
// after the last bound takes what exceeds all of them, as 121 s does.
TEST(Metrics, HistogramBucketEdges) {
  const struct {
    std::chrono::microseconds d;
    std::size_t bucket;
  } rows[] = {{std::chrono::microseconds(0), 0},
              {std::chrono::microseconds(5000), 0},  // on a bound: that bucket (le)
              {std::chrono::microseconds(5001), 1},
              {std::chrono::seconds(120), latencyBounds.size() - 1},
              {std::chrono::seconds(121), latencyBounds.size()}};
  for (const auto& row : rows) {
    // A fresh histogram per row, so the count of 1 can only come from this duration.
    histogram h;
    h.observe(row.d);
    EXPECT_EQ(h.buckets[row.bucket].get(), 1u) << row.d.count();
  }
}

TEST(Metrics, MillisecondsText) {
  EXPECT_EQ(formatMillis(std::chrono::microseconds(0)), "0.000");
  EXPECT_EQ(formatMillis(std::chrono::microseconds(12345)), "12.345");
  // A negative duration is shown as zero, not with a minus sign.
  EXPECT_EQ(formatMillis(std::chrono::microseconds(-5)), "0.000");
}

}  // namespace

namespace {

TEST(Metrics, BuildInfoCarriesVersionAndCommitEscaped) {
  scrapeInput in;
  in.version = "1.2.3";
  in.commit = "ab\"c\\d\ne";  // a build argument is whatever the builder passed
  const std::string text = renderMetrics(in);
  // In this raw string the backslashes are literal, so the newline is expected as a backslash and
  // an n. Printed unescaped, it would split the sample over two lines and valueOf would not find
  // it.
  EXPECT_EQ(valueOf(text, R"(zedored_build_info{version="1.2.3",commit="ab\"c\\d\ne"})"), "1")
      << text;
  EXPECT_NE(text.find("# TYPE zedored_build_info gauge\n"), std::string::npos);
}

}  // namespace

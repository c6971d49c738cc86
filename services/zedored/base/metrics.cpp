#include "base/metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/text.hpp"

namespace zedored {

void histogram::observe(std::chrono::microseconds d) {
  const double s = static_cast<double>(d.count()) / 1e6;
  std::size_t i = 0;
  while (i < latencyBounds.size() && s > latencyBounds[i]) ++i;
  buckets[i].add();
  sumMicros.add(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
}

std::string_view reasonName(fallbackReason r) {
  switch (r) {
    case fallbackReason::none:
      return "";
    case fallbackReason::noKey:
      return "no_key";
    case fallbackReason::providerStatus:
      return "provider_status";
    case fallbackReason::transport:
      return "transport";
    case fallbackReason::invalidAnswer:
      return "invalid_answer";
    case fallbackReason::cancelled:
      return "cancelled";
    case fallbackReason::inFlightLimit:
      return "in_flight_limit";
    case fallbackReason::breakerOpen:
      return "breaker_open";
    case fallbackReason::draining:
      return "draining";
  }
  return "";
}

std::string_view sourceName(planSource s) {
  switch (s) {
    case planSource::none:
      return "";
    case planSource::model:
      return "model";
    case planSource::fallback:
      return "fallback";
  }
  return "";
}

std::size_t statusSlot(unsigned status) {
  for (std::size_t i = 0; i < countedStatuses.size(); ++i) {
    if (countedStatuses[i] == status) return i;
  }
  return countedStatuses.size();
}

namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).push_back('\n');
  out.append("# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

// Route names are paths of the service's own table: no quote, backslash or line feed to escape.
template <class V>
void sample(std::string& out, std::string_view name, std::string_view labels, V v) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  appendDecimal(out, v);
  out.push_back('\n');
}

struct summedHistogram {
  std::array<std::uint64_t, latencyBounds.size() + 1> buckets{};
  std::uint64_t sumMicros = 0;
};

template <class Pick>
summedHistogram sumHistograms(std::span<const loopMetrics* const> loops, Pick pick) {
  summedHistogram h;
  for (const loopMetrics* m : loops) {
    const histogram& one = pick(*m);
    for (std::size_t i = 0; i < h.buckets.size(); ++i) h.buckets[i] += one.buckets[i].get();
    h.sumMicros += one.sumMicros.get();
  }
  return h;
}

void histogramSamples(std::string& out, std::string_view name, std::string labels,
                      const summedHistogram& h) {
  const std::string sep = labels.empty() ? "" : ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    std::string le = labels + sep + "le=\"";
    if (i < latencyBounds.size()) {
      appendDecimal(le, latencyBounds[i]);
    } else {
      le.append("+Inf");
    }
    le.push_back('"');
    sample(out, std::string(name) + "_bucket", le, cumulative);
  }
  sample(out, std::string(name) + "_sum", labels, static_cast<double>(h.sumMicros) / 1e6);
  sample(out, std::string(name) + "_count", labels, cumulative);
}

std::string quoted(std::string_view key, std::string_view value) {
  std::string s(key);
  s.append("=\"").append(value).append("\"");
  return s;
}

// A label value from outside the service's own tables (a build argument), escaped as the text
// format wants.
std::string escapedLabel(std::string_view key, std::string_view value) {
  std::string s(key);
  s.append("=\"");
  for (const char c : value) {
    if (c == '\\' || c == '"') s.push_back('\\');
    if (c == '\n') {
      s.append("\\n");
      continue;
    }
    s.push_back(c);
  }
  s.push_back('"');
  return s;
}

}  // namespace

std::string renderMetrics(const scrapeInput& in) {
  std::string out;
  out.reserve(16384);
  const auto routeName = [&](std::size_t slot) {
    return slot == unmatchedRoute ? std::string_view("unmatched") : in.routeNames[slot];
  };
  const std::size_t rows = std::min(in.routeNames.size(), maxRoutes);
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < rows; ++i) slots.push_back(i);
  slots.push_back(unmatchedRoute);

  family(out, "zedored_http_requests_total", "counter",
         "Requests answered on the service port, by route and status.");
  for (std::size_t r : slots) {
    for (std::size_t s = 0; s < statusSlots; ++s) {
      std::uint64_t n = 0;
      for (const loopMetrics* m : in.loops) n += m->requests[r][s].get();
      // Absent series read as zero; the table's own routes always show their 200 line.
      if (n == 0 && !(r != unmatchedRoute && s == 0)) continue;
      std::string statusText;
      if (s < countedStatuses.size()) {
        appendDecimal(statusText, static_cast<std::uint64_t>(countedStatuses[s]));
      } else {
        statusText = "other";
      }
      sample(out, "zedored_http_requests_total",
             quoted("route", routeName(r)) + "," + quoted("status", statusText), n);
    }
  }

  family(out, "zedored_http_request_duration_seconds", "histogram",
         "Time from a planning request's head to its reply, by route.");
  for (std::size_t r = 0; r < rows; ++r) {
    if (r >= in.latencyRoutes.size() || !in.latencyRoutes[r]) continue;
    histogramSamples(out, "zedored_http_request_duration_seconds", quoted("route", routeName(r)),
                     sumHistograms(in.loops, [r](const loopMetrics& m) -> const histogram& {
                       return m.latency[r];
                     }));
  }

  family(out, "zedored_plans_total", "counter",
         "Plans made, by source (model or fallback) and the fallback's reason.");
  for (std::size_t src = 1; src < 3; ++src) {
    for (std::size_t why = 0; why < fallbackReasonCount; ++why) {
      const bool model = src == static_cast<std::size_t>(planSource::model);
      if (model != (why == 0)) continue;
      std::uint64_t n = 0;
      for (const loopMetrics* m : in.loops) n += m->plans[src][why].get();
      const std::string_view reason = model ? "none" : reasonName(static_cast<fallbackReason>(why));
      sample(out, "zedored_plans_total",
             quoted("source", sourceName(static_cast<planSource>(src))) + "," +
                 quoted("reason", reason),
             n);
    }
  }

  std::int64_t inFlight = 0;
  std::int64_t requestsInFlight = 0;
  std::uint64_t retries = 0;
  std::uint64_t cancelled = 0;
  for (const loopMetrics* m : in.loops) {
    inFlight += m->modelCallsInFlight.get();
    requestsInFlight += m->requestsInFlight.get();
    retries += m->retries.get();
    cancelled += m->cancelledModelCalls.get();
  }
  family(out, "zedored_requests_in_flight", "gauge", "Requests read and not yet answered.");
  sample(out, "zedored_requests_in_flight", "", requestsInFlight);
  family(out, "zedored_model_calls_in_flight", "gauge", "Provider calls waiting for their reply.");
  sample(out, "zedored_model_calls_in_flight", "", inFlight);

  family(out, "zedored_provider_call_duration_seconds", "histogram",
         "Time of one provider call, from sending to the reply or the failure.");
  histogramSamples(out, "zedored_provider_call_duration_seconds", "",
                   sumHistograms(in.loops, [](const loopMetrics& m) -> const histogram& {
                     return m.providerLatency;
                   }));

  family(out, "zedored_provider_responses_total", "counter",
         "Provider calls by the status of the reply; none: no reply (transport failure).");
  for (std::size_t s = 0; s < providerStatusSlots; ++s) {
    std::uint64_t n = 0;
    for (const loopMetrics* m : in.loops) n += m->providerStatuses[s].get();
    if (n == 0) continue;
    std::string statusText;
    if (s == 0) {
      statusText = "none";
    } else if (s == providerStatusSlots - 1) {
      statusText = "other";
    } else {
      appendDecimal(statusText, static_cast<std::uint64_t>(s));
    }
    sample(out, "zedored_provider_responses_total", quoted("status", statusText), n);
  }

  std::uint64_t tokens[2] = {};
  for (const loopMetrics* m : in.loops) {
    for (std::size_t k = 0; k < 2; ++k) tokens[k] += m->providerTokens[k].get();
  }
  family(out, "zedored_provider_tokens_total", "counter",
         "Tokens the provider's replies were billed for; input includes cached prompt tokens.");
  sample(out, "zedored_provider_tokens_total", quoted("kind", "input"), tokens[0]);
  sample(out, "zedored_provider_tokens_total", quoted("kind", "output"), tokens[1]);

  family(out, "zedored_model_retries_total", "counter",
         "Corrective retries after an answer that did not fit.");
  sample(out, "zedored_model_retries_total", "", retries);
  family(out, "zedored_model_calls_cancelled_total", "counter",
         "Provider calls ended because the client left.");
  sample(out, "zedored_model_calls_cancelled_total", "", cancelled);
  if (in.guards != nullptr) {
    const modelGuardStats& g = *in.guards;
    family(out, "zedored_model_calls_limit", "gauge",
           "Provider calls allowed in flight at once (LLM_MAX_IN_FLIGHT); beyond, plans fall back.");
    sample(out, "zedored_model_calls_limit", "", g.callLimit);
    if (g.breakerOn) {
      static constexpr std::string_view phases[] = {"closed", "open", "half_open"};
      family(out, "zedored_model_breaker_state", "gauge",
             "The circuit breaker's state: 1 for the current one.");
      for (std::size_t i = 0; i < 3; ++i) {
        sample(out, "zedored_model_breaker_state", quoted("state", phases[i]),
               std::uint64_t{g.breakerPhase == i ? 1u : 0u});
      }
      family(out, "zedored_model_breaker_transitions_total", "counter",
             "Circuit breaker transitions, by the state entered.");
      for (std::size_t i = 0; i < 3; ++i) {
        sample(out, "zedored_model_breaker_transitions_total", quoted("to", phases[i]),
               g.breakerTransitions[i]);
      }
    }
  }
  family(out, "zedored_open_connections", "gauge", "Connections open on the service port.");
  sample(out, "zedored_open_connections", "", in.openConnections);
  family(out, "zedored_log_lines_dropped_total", "counter",
         "Log lines dropped because standard output was not read fast enough.");
  sample(out, "zedored_log_lines_dropped_total", "", in.logLinesDropped);

  family(out, "zedored_build_info", "gauge", "The version and commit this binary was built from.");
  sample(out, "zedored_build_info",
         escapedLabel("version", in.version) + "," + escapedLabel("commit", in.commit), 1);

  const processStats p = readProcessStats();
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", p.residentBytes);
  family(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", "", p.cpuSeconds);
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", p.startTimeSeconds);
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", p.openFds);
  return out;
}

processStats readProcessStats() {
  processStats s;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (std::FILE* f = std::fopen("/proc/self/stat", "re")) {
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which is in parentheses and may hold spaces.
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    unsigned long long start = 0;
    long rss = 0;
    if (p != nullptr &&
        std::sscanf(p + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d "
                    "%llu %*u %ld",
                    &utime, &stime, &start, &rss) == 4) {
      s.cpuSeconds = static_cast<double>(utime + stime) / tick;
      s.residentBytes = static_cast<double>(rss) * page;
      std::timespec now{}, up{};
      clock_gettime(CLOCK_REALTIME, &now);
      clock_gettime(CLOCK_BOOTTIME, &up);
      const double boot = static_cast<double>(now.tv_sec) - static_cast<double>(up.tv_sec);
      s.startTimeSeconds = boot + static_cast<double>(start) / tick;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n += 1;
    }
    closedir(d);
    s.openFds = n - 1;  // the directory's own descriptor
  }
  return s;
}

}  // namespace zedored

namespace zedored {

std::string formatMillis(std::chrono::microseconds d) {
  const auto us = d.count() < 0 ? 0 : d.count();
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000),
                              static_cast<long long>(us % 1000));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace zedored

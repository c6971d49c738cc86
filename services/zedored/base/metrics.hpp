#pragma once
// Counters that one thread writes and any thread reads, and the Prometheus text format they are
// shown in. Each event loop writes only its own counters, from its own thread; a scrape reads all
// loops and sums them. Single-writer relaxed stores keep the request path free of locks and of
// read-modify-write instructions, while a reader on another thread still sees whole values. The
// service's own series are declared by the layer that writes them and shown by main/.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace zedored {

// Only the owning loop's thread may call add or set.
class counter {
 public:
  void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class gauge {
 public:
  void add(std::int64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Upper bounds in seconds; the +Inf bucket follows them.
inline constexpr std::array<double, 14> latencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1,     2.5,  5,     10,   30,  60,  120};

class histogram {
 public:
  void observe(std::chrono::microseconds d);
  // Counts per bucket, not yet cumulative; the last one is +Inf.
  std::array<counter, latencyBounds.size() + 1> buckets;
  counter sumMicros;
};

// Histograms of several loops added up, for one scrape.
struct summedHistogram {
  std::array<std::uint64_t, latencyBounds.size() + 1> buckets{};
  std::uint64_t sumMicros = 0;
  void add(const histogram& h);
};

// ---- the text exposition format ----

// "# HELP" and "# TYPE" of one family.
void appendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);

// One sample line. labels: `key="value",…` as labelPair makes them, or empty.
template <class V>
void appendSample(std::string& out, std::string_view name, std::string_view labels, V v) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  appendDecimal(out, v);
  out.push_back('\n');
}

// The _bucket, _sum and _count lines of one histogram, buckets made cumulative.
void appendHistogram(std::string& out, std::string_view name, const std::string& labels,
                     const summedHistogram& h);

// key="value", for values of the service's own tables: no quote, backslash or line feed in them.
std::string labelPair(std::string_view key, std::string_view value);
// key="value" for a value from outside the service's own tables (a build argument), escaped as
// the text format wants.
std::string escapedLabelPair(std::string_view key, std::string_view value);

// Resident set and CPU time of this process, from /proc; zero when unreadable.
struct processStats {
  double residentBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;
  double openFds = 0;
};
processStats readProcessStats();
// The process_* families of this process, read now.
void appendProcessSeries(std::string& out);

}  // namespace zedored

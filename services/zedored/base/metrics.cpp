/*
 * Sorts request durations into latency buckets and renders histograms and process figures as
 * Prometheus text. Durations enter through observe on the thread that owns the histogram; a scrape
 * adds such histograms into a summedHistogram, which appendHistogram then prints. Bucket counts
 * stay separate until that last step, so adding histograms is plain addition per index. The
 * process figures are read afresh from /proc on each call and share no state with the histograms.
 */
#include "base/metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace zedored {

void histogram::observe(std::chrono::microseconds d) {
  const double s = static_cast<double>(d.count()) / 1e6;
  // Stops at the first bound not below s, so bounds are inclusive: 5 ms lands in bucket 0, 7 ms in
  // bucket 1. Past 120 s, i ends at 14, the +Inf bucket.
  std::size_t i = 0;
  while (i < latencyBounds.size() && s > latencyBounds[i]) ++i;
  buckets[i].add();
  // A negative duration adds 0, since the cast to unsigned would turn it into a huge sum.
  sumMicros.add(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
}

// The loads are relaxed and separate, so an observe running meanwhile may show in a bucket but not
// yet in the sum.
void summedHistogram::add(const histogram& h) {
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.buckets[i].get();
  sumMicros += h.sumMicros.get();
}

void appendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).push_back('\n');
  out.append("# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

void appendHistogram(std::string& out, std::string_view name, const std::string& labels,
                     const summedHistogram& h) {
  const std::string sep = labels.empty() ? "" : ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // Bucket counts 2, 1, 0 come out as 2, 3, 3; after the +Inf bucket this total also serves as
    // _count, so the two always agree.
    cumulative += h.buckets[i];
    std::string le = labels + sep + "le=\"";
    if (i < latencyBounds.size()) {
      appendDecimal(le, latencyBounds[i]);
    } else {
      le.append("+Inf");
    }
    le.push_back('"');
    appendSample(out, std::string(name) + "_bucket", le, cumulative);
  }
  appendSample(out, std::string(name) + "_sum", labels, static_cast<double>(h.sumMicros) / 1e6);
  appendSample(out, std::string(name) + "_count", labels, cumulative);
}

std::string labelPair(std::string_view key, std::string_view value) {
  std::string s(key);
  s.append("=\"").append(value).append("\"");
  return s;
}

std::string escapedLabelPair(std::string_view key, std::string_view value) {
  std::string s(key);
  s.append("=\"");
  for (const char c : value) {
    // The backslash goes in first and the character itself follows below; a line feed is replaced
    // outright, hence the continue.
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
    // Skips the parenthesis and the space after it. Unless all four values parse, the fields keep
    // their zeros.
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
      // The kernel gives the start in ticks since boot, so the boot time is needed: with 100 ticks
      // a second, start 2000 means 20 s after boot.
      const double boot = static_cast<double>(now.tv_sec) - static_cast<double>(up.tv_sec);
      s.startTimeSeconds = boot + static_cast<double>(start) / tick;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = readdir(d)) {
      // Leaves out the "." and ".." entries.
      if (e->d_name[0] != '.') n += 1;
    }
    closedir(d);
    s.openFds = n - 1;  // the directory's own descriptor
  }
  return s;
}

void appendProcessSeries(std::string& out) {
  const processStats p = readProcessStats();
  appendFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  appendSample(out, "process_resident_memory_bytes", "", p.residentBytes);
  appendFamily(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
  appendSample(out, "process_cpu_seconds_total", "", p.cpuSeconds);
  appendFamily(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
  appendSample(out, "process_start_time_seconds", "", p.startTimeSeconds);
  appendFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  appendSample(out, "process_open_fds", "", p.openFds);
}

}  // namespace zedored

#pragma once
// The process logger: one JSON object per line on standard output, whole lines never interleaved.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zedored {

using logAttr = std::pair<std::string_view, std::string_view>;

inline std::chrono::microseconds elapsedSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

// Milliseconds with three decimals, as the log lines carry durations: "12.345".
std::string formatMillis(std::chrono::microseconds d);

// Attributes that a request's handler adds to its request line, after the session's own. The
// values are kept here; the keys are the caller's literals. Every request waiting on its handler
// holds one, and most add their notes only at the end: they take room once there are some.
class logNotes {
 public:
  static constexpr std::size_t capacity = 12;
  // Beyond capacity, attributes are dropped.
  void add(std::string_view key, std::string value) {
    if (notes_.size() == capacity) return;
    if (notes_.empty()) notes_.reserve(capacity);
    notes_.emplace_back(key, std::move(value));
  }
  std::size_t size() const { return notes_.size(); }
  logAttr at(std::size_t i) const { return {notes_[i].first, notes_[i].second}; }

 private:
  std::vector<std::pair<std::string_view, std::string>> notes_;
};

enum class logLevel { info, warn, error };

// Local time as RFC 3339 with up to nine fraction digits, trailing zeros dropped; Z for UTC.
std::string formatLogTime(const std::timespec& ts, long utcOffsetSeconds, const std::tm& local);

// One complete line, line feed included.
std::string formatLogLine(std::string_view time, logLevel level, std::string_view msg,
                          std::span<const logAttr> attrs);
inline std::string formatLogLine(std::string_view time, logLevel level, std::string_view msg,
                                 std::initializer_list<logAttr> attrs) {
  return formatLogLine(time, level, msg, std::span<const logAttr>(attrs.begin(), attrs.size()));
}

// Lines go through a bounded buffer that a thread of the logger's own writes out, so a reader of
// standard output that stalls (a stuck log shipper) never blocks the thread that logs. When the
// buffer is full, lines are dropped and counted; one line on standard error says when dropping
// starts and one when the reader has caught up again, written by a second thread so that a
// stalled standard error blocks nothing either. That thread also writes the plain-text lines
// others hand it for standard error.
class logger {
 public:
  // Room for several seconds of request lines at the service's highest rates, so a reader that
  // keeps up loses none.
  static constexpr std::size_t defaultCapacity = 8u << 20;

  // detail: the lines and attributes beyond the service's fixed events are written too.
  // capacity: bytes of lines waiting to be written beyond which lines are dropped.
  // errFd: where the notices and diagnostics go.
  explicit logger(int fd = 1, bool detail = false, std::size_t capacity = defaultCapacity,
                  int errFd = 2);
  // Writes what is waiting, then ends the threads; blocks while the reader does.
  ~logger();
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  void info(std::string_view msg, std::initializer_list<logAttr> attrs = {}) {
    write(logLevel::info, msg, {attrs.begin(), attrs.size()});
  }
  void warn(std::string_view msg, std::initializer_list<logAttr> attrs = {}) {
    write(logLevel::warn, msg, {attrs.begin(), attrs.size()});
  }
  void error(std::string_view msg, std::initializer_list<logAttr> attrs = {}) {
    write(logLevel::error, msg, {attrs.begin(), attrs.size()});
  }
  bool detailed() const { return detail_; }
  // For a line whose attributes are known only at run time.
  void write(logLevel level, std::string_view msg, std::span<const logAttr> attrs);

  // Waits until the lines taken so far are written, or until deadline; true when they were.
  bool flush(std::chrono::steady_clock::time_point deadline);
  // Lines dropped since start, for the metrics.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // A plain-text line for standard error (the line feed is added), written by the logger's
  // second thread: an event loop that has something to tell an operator never waits on a stalled
  // standard error. Past a bound of waiting text, lines are dropped.
  void diagnostic(std::string_view line);
  static constexpr std::size_t diagnosticCapacity = 64u << 10;

 private:
  void writeOut();
  void announce();

  int fd_;
  int errFd_;
  bool detail_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable linesWaiting_;  // the writer's
  std::condition_variable linesWritten_;  // flush's
  std::condition_variable stateChanged_;  // the announcer's
  std::string pending_;                   // whole lines not yet taken by the writer
  std::uint64_t taken_ = 0;               // bytes accepted into pending_ since start
  std::uint64_t written_ = 0;             // bytes the writer is done with
  bool dropping_ = false;                 // since the first drop until the reader caught up
  std::uint64_t droppedNow_ = 0;          // in the current or last dropping spell
  std::string diagnostics_;               // lines for standard error, not yet written
  bool stopping_ = false;
  int flushes_ = 0;  // callers waiting in flush: the writer does not gather meanwhile
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;
  std::thread announcer_;
};

}  // namespace zedored

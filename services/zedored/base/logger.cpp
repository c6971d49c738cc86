#include "base/logger.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/escape.hpp"

namespace zedored {

std::string formatLogTime(const std::timespec& ts, long utcOffsetSeconds, const std::tm& local) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out.append(f);
  }
  if (utcOffsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const long a = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", utcOffsetSeconds < 0 ? '-' : '+', a / 3600,
                      (a / 60) % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string formatLogLine(std::string_view time, logLevel level, std::string_view msg,
                          std::span<const logAttr> attrs) {
  static constexpr std::string_view levels[] = {"INFO", "WARN", "ERROR"};
  std::string line;
  line.reserve(96 + msg.size());
  line.append("{\"time\":");
  appendJSONString(line, time, escapeMode::log);
  line.append(",\"level\":\"");
  line.append(levels[static_cast<int>(level)]);
  line.append("\",\"msg\":");
  appendJSONString(line, msg, escapeMode::log);
  for (const auto& [key, value] : attrs) {
    line.push_back(',');
    appendJSONString(line, key, escapeMode::log);
    line.push_back(':');
    appendJSONString(line, value, escapeMode::log);
  }
  line.append("}\n");
  return line;
}

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
}

// A batch buffer larger than this is given back after its write rather than kept for the next.
constexpr std::size_t keptBatch = 1 << 20;
// What the writer gathers before it writes, and how long it waits for that much at most.
constexpr std::size_t batchTarget = 64 << 10;
constexpr auto gatherTime = std::chrono::milliseconds(1);

// The logger's threads take no signals: whichever thread the process waits for them on must.
// They are made with every signal blocked, since a thread inherits its creator's mask and one
// that blocked them itself could take a signal before it got to run.
class signalsBlocked {
 public:
  signalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~signalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  signalsBlocked(const signalsBlocked&) = delete;
  signalsBlocked& operator=(const signalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

logger::logger(int fd, bool detail, std::size_t capacity, int errFd)
    : fd_(fd), errFd_(errFd), detail_(detail), capacity_(capacity) {
  const signalsBlocked blocked;
  writer_ = std::thread([this] { writeOut(); });
  announcer_ = std::thread([this] { announce(); });
}

logger::~logger() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  linesWaiting_.notify_all();
  stateChanged_.notify_all();
  writer_.join();
  announcer_.join();
}

void logger::write(logLevel level, std::string_view msg, std::span<const logAttr> attrs) {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  const std::string line =
      formatLogLine(formatLogTime(ts, local.tm_gmtoff, local), level, msg, attrs);
  bool wake = false;
  bool startedDropping = false;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() + line.size() > capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (!dropping_) {
        dropping_ = true;
        droppedNow_ = 0;
        startedDropping = true;
      }
      ++droppedNow_;
    } else {
      // The writer sleeps while nothing is pending and gathers a batch after the first line:
      // that line wakes it, and so does the one that completes a batch.
      const std::size_t before = pending_.size();
      pending_.append(line);
      taken_ += line.size();
      wake = before == 0 || (before < batchTarget && pending_.size() >= batchTarget);
    }
  }
  if (wake) linesWaiting_.notify_one();
  if (startedDropping) stateChanged_.notify_one();
}

void logger::writeOut() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    linesWaiting_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // One write per batch, not per line: a busy service would otherwise pay a wake-up of this
    // thread, and a system call, for every line it logs.
    const auto gathered = [this] {
      return stopping_ || flushes_ != 0 || pending_.size() >= batchTarget;
    };
    if (!gathered()) linesWaiting_.wait_for(lock, gatherTime, gathered);
    if (pending_.empty()) return;  // stopping, and everything is out
    batch.swap(pending_);
    lock.unlock();
    writeAll(fd_, batch);
    const std::size_t n = batch.size();
    batch.clear();
    if (batch.capacity() > keptBatch) std::string().swap(batch);
    lock.lock();
    written_ += n;
    // The reader has caught up once what piled up meanwhile is well within the buffer.
    if (dropping_ && pending_.size() <= capacity_ / 2) {
      dropping_ = false;
      stateChanged_.notify_one();
    }
    linesWritten_.notify_all();
  }
}

// Says on standard error when dropping starts and when it ends (spells shorter than one notice
// are told as one), and writes the diagnostics handed to it.
void logger::announce() {
  bool told = false;
  std::string out;
  std::unique_lock lock(mu_);
  for (;;) {
    stateChanged_.wait(lock,
                       [&] { return stopping_ || dropping_ != told || !diagnostics_.empty(); });
    out.clear();
    out.swap(diagnostics_);
    if (dropping_ != told) {
      told = dropping_;
      out += told ? std::string("zedored: standard output is not keeping up: dropping log lines\n")
                  : "zedored: standard output caught up: " + std::to_string(droppedNow_) +
                        " log lines were dropped\n";
    }
    if (out.empty()) return;  // stopping, and everything is out
    lock.unlock();
    writeAll(errFd_, out);
    lock.lock();
  }
}

void logger::diagnostic(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (diagnostics_.size() + line.size() + 1 > diagnosticCapacity) return;
    diagnostics_.append(line);
    diagnostics_ += '\n';
  }
  stateChanged_.notify_one();
}

bool logger::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = taken_;
  ++flushes_;
  linesWaiting_.notify_one();
  const bool done = linesWritten_.wait_until(lock, deadline, [&] { return written_ >= target; });
  --flushes_;
  return done;
}

std::string formatMillis(std::chrono::microseconds d) {
  const auto us = d.count() < 0 ? 0 : d.count();
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000),
                              static_cast<long long>(us % 1000));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace zedored

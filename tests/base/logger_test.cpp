#include "base/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

namespace zedored {
namespace {

// The fields of std::tm count years from 1900 and months from 0, so 11 is December.
std::tm at(int h, int m, int s) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 22;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(LogTime, FractionAndZone) {
  // Trailing zeros of the fraction are dropped: 120000 nanoseconds print as .00012, and 0 prints
  // no fraction at all. The offset is in seconds, so -19800 becomes -05:30.
  struct row {
    long nsec;
    long offset;
    const char* want;
  } rows[] = {
      {0, 0, "2026-12-22T13:05:09Z"},
      {500000000, 0, "2026-12-22T13:05:09.5Z"},
      {123456789, 3600, "2026-12-22T13:05:09.123456789+01:00"},
      {120000, -(5 * 3600 + 30 * 60), "2026-12-22T13:05:09.00012-05:30"},
  };
  for (const auto& r : rows) {
    // The seconds here are 0 while the expected text shows 13:05:09, so the clock time must come
    // from the std::tm and only the fraction from the timespec.
    std::timespec ts{0, r.nsec};
    EXPECT_EQ(formatLogTime(ts, r.offset, at(13, 5, 9)), r.want);
  }
}

TEST(LogLine, KeyOrderAndEscaping) {
  EXPECT_EQ(formatLogLine("T", logLevel::warn, "llm atomize failed, using fallback",
                          {{"err", "a<b>&c\"\\\n\t\x01\b\f"}}),
            "{\"time\":\"T\",\"level\":\"WARN\",\"msg\":\"llm atomize failed, using fallback\","
            "\"err\":\"a<b>&c\\\"\\\\\\n\\t\\u0001\\u0008\\u000c\"}\n");
  EXPECT_EQ(formatLogLine("T", logLevel::info, "m", {{"port", "8090"}, {"llm", "x"}}),
            "{\"time\":\"T\",\"level\":\"INFO\",\"msg\":\"m\",\"port\":\"8090\",\"llm\":\"x\"}\n");
  EXPECT_EQ(formatLogLine("T", logLevel::error, "serve", {{"err", "\xe2\x80\xa8\xff\xc3\xa9"}}),
            "{\"time\":\"T\",\"level\":\"ERROR\",\"msg\":\"serve\",\"err\":"
            "\"\\u2028\\ufffd\xc3\xa9\"}\n");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string all;
  // Reading must go on while the lines are written: they come to over 20 million bytes, far more
  // than a pipe holds.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  });
  {
    // Room for every line, so none is dropped however the reader keeps pace.
    logger log(fds[1], false, 32u << 20);
    const std::string big(100000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) log.warn("w", {{"err", big}});
      });
    }
    for (auto& w : writers) w.join();
  }
  // The logger is gone by now, so nothing writes to this end any more. Closing it ends the
  // reader's loop; without that, join would wait forever.
  close(fds[1]);
  reader.join();
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(all.data() + pos, nl - pos);
    EXPECT_EQ(line.substr(0, 9), "{\"time\":\"");
    // The tail is 100000 letters plus the closing quote and brace, hence 100002. A piece of
    // another thread's line in between would break the match.
    EXPECT_EQ(line.substr(line.size() - 100002), std::string(100000, 'x') + "\"}");
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(Logger, FullBufferDropsWholeLinesAndNeverBlocks) {
  // A pipe nobody reads yet: the writer thread blocks in write, the loggers' callers never do.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string all;
  {
    logger log(fds[1], false, 64u << 10);
    const std::string line(1000, 'y');
    // About a million bytes meet a 64 KiB buffer and an unread pipe, so some lines must be
    // dropped, while the first ones still fit.
    for (int i = 0; i < 1000; ++i) log.info("m", {{"k", line}});
    EXPECT_GT(log.dropped(), 0u);
    EXPECT_LT(log.dropped(), 1000u);
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(log.flush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    // Taken after the flush, when no more lines are being logged, so the count is final for the
    // sum below.
    const std::uint64_t dropped = log.dropped();
    close(fds[1]);  // the writer is done with it: flush said so
    reader.join();
    std::size_t lines = 0;
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      EXPECT_EQ(all.compare(pos, 9, "{\"time\":\""), 0);
      EXPECT_EQ(all.compare(nl - 1002, 1002, line + "\"}"), 0);
      ++lines;
    }
    EXPECT_EQ(all.back(), '\n');
    // Each of the 1000 lines was either written whole or counted as dropped, with none lost
    // silently and none counted twice.
    EXPECT_EQ(lines + dropped, 1000u);
  }
  close(fds[0]);
}

TEST(Logger, DiagnosticsReachStandardErrorWholeWithoutBlocking) {
  // Standard error is a pipe nobody reads yet: a caller handing over lines never waits on it.
  int out[2];
  int err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  std::optional<logger> log(std::in_place, out[1], false, logger::defaultCapacity, err[1]);
  const std::string line = "zedored: accept: " + std::string(200, 'z');
  // Far more than a pipe's buffer and the logger's bound together.
  const std::size_t handed = 4 * logger::diagnosticCapacity / line.size();
  for (std::size_t i = 0; i < handed; ++i) log->diagnostic(line);
  std::string all;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  });
  log.reset();  // writes what waits, then ends its threads
  close(err[1]);
  reader.join();
  std::size_t lines = 0;
  for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    EXPECT_EQ(all.substr(pos, nl - pos), line);
    ++lines;
  }
  EXPECT_EQ(all.back(), '\n');
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, handed);  // the rest was dropped at the bound, not waited for
  for (const int fd : {out[0], out[1], err[0]}) close(fd);
}

}  // namespace
}  // namespace zedored

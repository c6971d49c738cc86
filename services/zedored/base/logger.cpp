#include "base/logger.hpp"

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
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", utcOffsetSeconds < 0 ? '-' : '+',
                      a / 3600, (a / 60) % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string formatLogLine(std::string_view time, logLevel level, std::string_view msg,
                          std::initializer_list<logAttr> attrs) {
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

void logger::write(logLevel level, std::string_view msg, std::initializer_list<logAttr> attrs) {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  const std::string line = formatLogLine(formatLogTime(ts, local.tm_gmtoff, local), level, msg, attrs);
  std::lock_guard lock(mu_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace zedored

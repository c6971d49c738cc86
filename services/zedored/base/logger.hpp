#pragma once
// The process logger: one JSON object per line on standard output, whole lines never interleaved.
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zedored {

using logAttr = std::pair<std::string_view, std::string_view>;

enum class logLevel { info, warn, error };

// Local time as RFC 3339 with up to nine fraction digits, trailing zeros dropped; Z for UTC.
std::string formatLogTime(const std::timespec& ts, long utcOffsetSeconds, const std::tm& local);

// One complete line, line feed included.
std::string formatLogLine(std::string_view time, logLevel level, std::string_view msg,
                          std::initializer_list<logAttr> attrs);

class logger {
 public:
  // detail: the lines and attributes beyond the service's fixed events are written too.
  explicit logger(int fd = 1, bool detail = false) : fd_(fd), detail_(detail) {}
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  void info(std::string_view msg, std::initializer_list<logAttr> attrs = {}) {
    write(logLevel::info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<logAttr> attrs = {}) {
    write(logLevel::warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<logAttr> attrs = {}) {
    write(logLevel::error, msg, attrs);
  }
  bool detailed() const { return detail_; }

 private:
  void write(logLevel level, std::string_view msg, std::initializer_list<logAttr> attrs);
  int fd_;
  bool detail_;
  std::mutex mu_;
};

}  // namespace zedored

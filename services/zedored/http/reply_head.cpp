/*
 * Turns a reply's status, headers and framing into the text sent ahead of its body, with the date
 * formatted at most once a second per thread.
 */
#include "http/reply_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "base/utf8.hpp"

namespace zedored {

namespace http = boost::beast::http;

// The view points into this thread's buffer, which a call in a later second overwrites, so copy it
// before then, as serializeHead does.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    cachedSecond = now;
  }
  return {text, len};
}

void serializeHead(std::string& head, const reply& r, bool close, bool keepAlive10,
                   std::string_view requestId) {
  // Clearing keeps the string's capacity, so a head reused across replies seldom allocates.
  head.clear();
  head.reserve(256);
  head.append("HTTP/1.1 ");
  appendDecimal(head, r.status);
  head.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  head.append(reason.data(), reason.size());
  head.append("\r\n");
  if (!r.contentType.empty()) head.append("Content-Type: ").append(r.contentType).append("\r\n");
  for (const auto& [name, value] : r.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!requestId.empty()) head.append("X-Request-Id: ").append(requestId).append("\r\n");
  head.append("Date: ").append(httpDate()).append("\r\n");
  // HTTP forbids Content-Length on a 204. Otherwise wireSize counts a repeated range each time:
  // pieces of 6, 4 and 6 bytes announce 16.
  if (r.status != 204) {
    head.append("Content-Length: ");
    appendDecimal(head, r.wireSize());
    head.append("\r\n");
  }
  // close wins over keepAlive10; with neither, HTTP/1.1 persists by default and needs no header.
  if (close) {
    head.append("Connection: close\r\n");
  } else if (keepAlive10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

}  // namespace zedored

/*
 * Builds the tail of a timeout's error text from measured waits, leaving out the ones too short to
 * matter.
 */
#include "llm/wait_report.hpp"

#include <cstdio>

namespace zedored {

std::string secondsText(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

std::string waitedText(std::string_view what, std::chrono::milliseconds total, const callWaits& w) {
  constexpr auto kShown = std::chrono::milliseconds(5);
  std::string parts;
  auto add = [&](std::chrono::milliseconds d, std::string_view where) {
    if (d < kShown) return;
    // The first part shown opens the parenthesis. Waits of 2400, 3 and 597 ms in 3000 give "after
    // 3.00 s (2.40 s queued, 0.60 s waiting for the reply)".
    parts += parts.empty() ? " (" : ", ";
    parts += secondsText(d);
    parts += ' ';
    parts += where;
  };
  add(w.queued, "queued");
  add(w.connecting, w.opened ? "connecting" : "waiting for a connection");
  add(w.onConnection, w.replying ? "reading the reply" : "waiting for the reply");
  std::string out(what);
  out += " after " + secondsText(total);
  if (!parts.empty()) out += parts + ")";
  return out;
}

}  // namespace zedored

#include "main/client_signals.hpp"

#include <algorithm>

#include "base/texts.hpp"

namespace zedored {

clientSignals clientSignalsFrom(const config& cfg) {
  return {cfg.planSourceHeader, cfg.overloadStatus != 0, cfg.logProviderIds};
}

std::string planSourceField(const planTrace& t) {
  std::string v(sourceName(t.source));
  // Every reason name is lower case with underscores: a token as it stands.
  if (t.source == planSource::fallback) v.append("; reason=").append(t.reason.name());
  return v;
}

void addPlanHeaders(reply& w, const clientSignals& s, const planTrace& t) {
  if (s.planSourceHeader && t.source != planSource::none) {
    w.headers.emplace_back(planSourceHeaderName, planSourceField(t));
  }
}

std::vector<std::string_view> exposedHeaders(const config& cfg) {
  std::vector<std::string_view> names{"Retry-After", "X-Request-Id"};
  if (cfg.planSourceHeader) names.push_back(planSourceHeaderName);
  if (!cfg.cacheURL.empty()) names.push_back("Cache-Status");
  return names;
}

reply overloadReply(const planTrace& t) {
  reply w;
  const bool breaker = t.reason == fallbackReason::of(errorKind::breakerOpen);
  writeErr(w, 503, texts::overloadedCode,
           breaker ? texts::breakerOpenMessage : texts::inFlightLimitMessage);
  // A call that left the limit frees its seat at once; a second is a sensible pause. The
  // breaker's probe time is rounded up so a client coming back on time finds it probing.
  std::int64_t seconds = 1;
  if (breaker) seconds = std::max<std::int64_t>(1, (t.untilProbe.count() + 999) / 1000);
  w.headers.emplace_back("Retry-After", std::to_string(seconds));
  return w;
}

}  // namespace zedored

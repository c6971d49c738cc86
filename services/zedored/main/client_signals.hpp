#pragma once
// What a planning reply tells a client beyond its body, each opt-in: where the plan came from
// (PLAN_SOURCE_HEADER), and a 503 to come back later instead of a deterministic plan made because
// no model call could be sent (OVERLOAD_STATUS); and what the request line tells of the
// provider's reply (LOG_PROVIDER_IDS). The handlers add these in one place.
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "http/reply.hpp"
#include "plan/trace.hpp"

namespace zedored {

struct clientSignals {
  bool planSourceHeader = false;  // PLAN_SOURCE_HEADER
  bool refuseOverload = false;    // OVERLOAD_STATUS set
  bool providerNotes = false;     // LOG_PROVIDER_IDS
};

clientSignals clientSignalsFrom(const config& cfg);

inline constexpr std::string_view planSourceHeaderName = "Zedored-Plan";

// The header's value, an RFC 8941 token with parameters: "model", or "fallback; reason=no_key"
// with the reason the metrics use.
std::string planSourceField(const planTrace& t);

// The headers of a 200 plan reply.
void addPlanHeaders(reply& w, const clientSignals& s, const planTrace& t);

// The reply headers beyond the safelisted ones that a page calling from another origin may read.
std::vector<std::string_view> exposedHeaders(const config& cfg);

// The answer to a request the planner refused (t.refused): 503, Retry-After in whole seconds (the
// time until the breaker's probe, rounded up; 1 for the in-flight limit) and the error envelope.
reply overloadReply(const planTrace& t);

}  // namespace zedored

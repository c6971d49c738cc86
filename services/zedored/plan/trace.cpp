#include "plan/trace.hpp"

#include <string>

namespace zedored {

std::string_view reasonName(fallbackReason r) {
  switch (r) {
    case fallbackReason::none:
      return "";
    case fallbackReason::noKey:
      return "no_key";
    case fallbackReason::providerStatus:
      return "provider_status";
    case fallbackReason::transport:
      return "transport";
    case fallbackReason::invalidAnswer:
      return "invalid_answer";
    case fallbackReason::cancelled:
      return "cancelled";
    case fallbackReason::inFlightLimit:
      return "in_flight_limit";
    case fallbackReason::breakerOpen:
      return "breaker_open";
    case fallbackReason::draining:
      return "draining";
  }
  return "";
}

std::string_view sourceName(planSource s) {
  switch (s) {
    case planSource::none:
      return "";
    case planSource::model:
      return "model";
    case planSource::fallback:
      return "fallback";
  }
  return "";
}

void addLogNotes(const planTrace& t, logNotes& notes) {
  if (t.source == planSource::none) return;
  notes.add("source", std::string(sourceName(t.source)));
  notes.add("fallbackReason", std::string(reasonName(t.reason)));
  notes.add("modelMs", formatMillis(t.modelTime));
  notes.add("providerStatus",
            t.providerStatus == 0 ? std::string() : std::to_string(t.providerStatus));
  notes.add("retried", t.retried ? "true" : "false");
  notes.add("inputTokens", std::to_string(t.inputTokens));
  notes.add("outputTokens", std::to_string(t.outputTokens));
}

}  // namespace zedored

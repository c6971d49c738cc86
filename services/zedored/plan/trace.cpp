/*
 * Turns a trace into the words and notes of the request line. A refused request has source none,
 * so it notes only its reason; a made plan adds its costs, and a configured second model two notes
 * more.
 */
#include "plan/trace.hpp"

#include <string>

namespace zedored {

std::string_view fallbackReason::name() const {
  if (*this == none()) return "";
  if (*this == noKey()) return "no_key";
  if (*this == draining()) return "draining";
  // Undoes the shift made by of(): a kind of value 2 sits in slot 5, and 5 - 3 gives it back.
  // Slots 0 to 2 are no kinds and must be answered above.
  return kindName(static_cast<errorKind>(slot_ - 3));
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
  if (t.refused) notes.add("refused", std::string(t.reason.name()));
  if (t.source == planSource::none) return;
  notes.add("source", std::string(sourceName(t.source)));
  notes.add("fallbackReason", std::string(t.reason.name()));
  notes.add("modelMs", formatMillis(t.modelTime));
  notes.add("providerStatus",
            t.providerStatus == 0 ? std::string() : std::to_string(t.providerStatus));
  notes.add("retried", t.retried ? "true" : "false");
  notes.add("inputTokens", std::to_string(t.inputTokens));
  notes.add("outputTokens", std::to_string(t.outputTokens));
  if (t.secondModel.empty()) return;
  // Empty when the second model was configured but not asked.
  notes.add("fallbackModel", t.askedSecond ? std::string(t.secondModel) : std::string());
  notes.add("primaryReason", std::string(t.primaryReason.name()));
}

void addProviderNotes(const planTrace& t, logNotes& notes) {
  if (!t.providerModel.empty()) notes.add("providerModel", t.providerModel);
  if (!t.responseId.empty()) notes.add("responseId", t.responseId);
}

}  // namespace zedored

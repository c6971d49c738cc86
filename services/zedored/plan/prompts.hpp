#pragma once
// The prompts sent to the model and the checks of its answers. No I/O.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/texts.hpp"
#include "plan/model.hpp"
#include "plan/records.hpp"

namespace zedored {

// Changes with any change of the prompt texts: plans cached from the old texts are no longer
// found.
inline constexpr std::string_view promptTextsVersion = "1";

std::string ticketPrompt(const derodizEequest& req);

std::string atomizeSystemPrompt(std::int64_t minT, std::int64_t maxT);
std::string atomizeUserPrompt(const derodizEequest& req);
extern const std::string_view extendSystemPrompt;

// The answers' shapes the prompts describe, as JSON Schemas.
extern const answerShape splitShape;
extern const answerShape extensionShape;
std::string extendUserPrompt(const derodizEequest& req);

// Cuts the JSON object out of surrounding prose or fences: first "{" to last "}".
std::string_view stripFences(std::string_view s);

// Read the model text into the shared answer record and check it; failures are of kind
// invalidAnswer, the one kind a corrective retry can mend.
result<void> validateAtomize(std::string_view text, atomizeAnswer& into);
result<void> validateExtend(std::string_view text, extendAnswer& into);

}  // namespace zedored

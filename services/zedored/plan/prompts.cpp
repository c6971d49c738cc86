/*
 * Writes the prompts from a ticket and reads the model's answers back into checked records. Both
 * user prompts start with ticketPrompt's text and end with their own note. The form of an answer
 * is stated in the system prompt, in the answer shape and in the field tables of records.hpp, so a
 * changed key must change in all three. An answer is cut to its outermost braces, decoded, then
 * checked for content; the first failure ends it as invalidAnswer, which lets the planner ask once
 * more.
 */
#include "plan/prompts.hpp"

#include "base/texts.hpp"
#include "base/utf8.hpp"

namespace zedored {

std::string ticketPrompt(const derodizEequest& req) {
  std::string p;
  // The 64 covers the fixed labels, 24 bytes here; lists and notes may still make the string grow.
  p.reserve(req.Title.size() + req.Description.size() + 64);
  p.append("TICKET: ").append(req.Title).append("\n\nDESCRIPTION:\n").append(req.Description);
  p.push_back('\n');
  // An absent list and an empty one both leave the heading out.
  if (req.AcceptanceCriteria && !req.AcceptanceCriteria->empty()) {
    p.append("\nACCEPTANCE CRITERIA:\n");
    for (const auto& c : *req.AcceptanceCriteria) p.append("- ").append(c).push_back('\n');
  }
  if (req.Links && !req.Links->empty()) {
    p.append("\nLINKS: ");
    for (std::size_t i = 0; i < req.Links->size(); ++i) {
      if (i != 0) p.append(", ");
      p.append((*req.Links)[i]);
    }
    p.push_back('\n');
  }
  if (req.Attachments) {
    for (const auto& a : *req.Attachments) {
      p.append("ATTACHMENT: ").append(a.Name).append(" (").append(a.MimeType).append(") ");
      p.append(a.URL).push_back('\n');
    }
  }
  return p;
}

std::string atomizeSystemPrompt(std::int64_t minT, std::int64_t maxT) {
  std::string p =
      "You are an expert software project planner. You split one ticket into small, well-scoped, "
      "independently deliverable developer tasks.\n"
      "Respond with ONLY a JSON object, no prose and no markdown fences, exactly matching:\n"
      "{\"tasks\":[{\"title\":\"...\",\"description\":\"...\",\"acceptanceCriteria\":[\"...\"],"
      "\"effortCoefficient\":0.25}],\"notes\":\"short advice for the consultant\"}\n"
      "Rules: between ";
  // With 2 and 8 the rule reads "between 2 and 8 tasks". The count and the sum of 1.0 are only
  // asked for: validateAtomize checks neither.
  p.append(std::to_string(minT)).append(" and ").append(std::to_string(maxT));
  p.append(
      " tasks; every effortCoefficient is a number in (0,1]; all effortCoefficients MUST sum to "
      "exactly 1.0; titles are concise; descriptions are self-contained instructions; each task "
      "has 1-4 testable acceptance criteria.");
  return p;
}

std::string atomizeUserPrompt(const derodizEequest& req) {
  std::string p = ticketPrompt(req);
  if (!req.SubdivisionNote.empty()) p.append("\nCONSULTANT NOTE: ").append(req.SubdivisionNote);
  return p;
}

const std::string_view extendSystemPrompt =
    "You are an expert software project planner. You design exactly ONE additional sibling task "
    "that extends the given task's functionality per the extension note.\n"
    "Respond with ONLY a JSON object, no prose and no markdown fences, exactly matching:\n"
    "{\"task\":{\"title\":\"...\",\"description\":\"...\",\"acceptanceCriteria\":[\"...\"],"
    "\"effortCoefficient\":0.4},\"notes\":\"short advice\"}\n"
    "Rules: effortCoefficient is the effort RELATIVE to the source task, a number in (0,2].";

// The shapes of the two answers, as the system prompts show them; the planner's own checks still
// decide what is kept of an answer.
const answerShape splitShape{
    "plan_split", "Reports the ticket's split into tasks.",
    R"({"properties":{"notes":{"type":"string"},"tasks":{"items":)"
    R"({"properties":{"acceptanceCriteria":{"items":{"type":"string"},"type":"array"},)"
    R"("description":{"type":"string"},"effortCoefficient":{"type":"number"},)"
    R"("title":{"type":"string"}},"required":["title","description","acceptanceCriteria",)"
    R"("effortCoefficient"],"type":"object"})"
    R"(,"type":"array"}},"required":["tasks","notes"],"type":"object"})"};
// Holds one task object where splitShape has an array. The range (0,2] stands only in the prompt;
// here the coefficient is any number.
const answerShape extensionShape{
    "plan_extension", "Reports the one task that extends the ticket.",
    R"({"properties":{"notes":{"type":"string"},"task":)"
    R"({"properties":{"acceptanceCriteria":{"items":{"type":"string"},"type":"array"},)"
    R"("description":{"type":"string"},"effortCoefficient":{"type":"number"},)"
    R"("title":{"type":"string"}},"required":["title","description","acceptanceCriteria",)"
    R"("effortCoefficient"],"type":"object"})"
    R"(},"required":["task","notes"],"type":"object"})"};

std::string extendUserPrompt(const derodizEequest& req) {
  std::string p = ticketPrompt(req);
  p.append("\nEXTENSION NOTE (required scope): ").append(req.ExtensionNote);
  return p;
}

// The result views s, so it must not outlive the answer's text.
std::string_view stripFences(std::string_view s) {
  s = trimUnicodeSpace(s);
  const auto i = s.find('{');
  const auto j = s.rfind('}');
  // In "} {" the first opening brace is at 2 and the last closing one at 0: without j > i the
  // length would wrap around. Such text goes on trimmed but uncut.
  if (i != std::string_view::npos && j != std::string_view::npos && j > i) {
    return s.substr(i, j - i + 1);
  }
  return s;
}

namespace {

error invalid(std::string_view text) { return error::invalidAnswer(std::string(text)); }

}  // namespace

result<void> validateAtomize(std::string_view text, atomizeAnswer& into) {
  // The read's error is given the kind invalidAnswer, since the planner retries no other.
  if (auto r = readWhole(stripFences(text), into); !r.ok()) return r.err().as(errorKind::invalidAnswer);
  if (!into.Tasks || into.Tasks->empty()) return invalid(texts::noTasks);
  for (const auto& t : *into.Tasks) {
    // One bad task fails the whole answer. An effort above 1 passes; 0, which is also the field's
    // default, does not.
    if (t.Title.empty() || t.EffortCoefficient <= 0) return invalid(texts::invalidTask);
  }
  return {};
}

result<void> validateExtend(std::string_view text, extendAnswer& into) {
  if (auto r = readWhole(stripFences(text), into); !r.ok()) return r.err().as(errorKind::invalidAnswer);
  // The coefficient is left unchecked here: boundedCoefficient is the rule for one outside (0, 2],
  // so it costs no retry.
  if (into.Task.Title.empty()) return invalid(texts::noTask);
  return {};
}

}  // namespace zedored

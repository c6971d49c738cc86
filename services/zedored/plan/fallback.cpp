#include "plan/fallback.hpp"

#include <algorithm>
#include <cmath>

#include "base/escape.hpp"
#include "base/texts.hpp"

namespace zedored {

double round4(double v) { return std::trunc(v * 10000 + 0.5) / 10000; }

std::string_view firstLine(std::string_view s, std::size_t max) {
  if (const auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  return s.substr(0, std::min(s.size(), max));
}

std::int64_t fallbackTaskCount(std::int64_t minT, std::int64_t maxT) {
  // Two's-complement wrap, done in unsigned arithmetic to stay defined.
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(minT) +
                                             static_cast<std::uint64_t>(maxT));
  const std::int64_t n = sum / 2;
  return n <= 0 ? 3 : n;
}

namespace {

// What one text of a task costs: its escaped bytes and quotes in the reply, or its string in
// memory, whichever is more, so that neither the plan nor its reply outgrows the budget.
std::size_t textCost(std::string_view s) {
  const std::size_t inReply = escapedJSONSize(s, escapeMode::reply) + 3;  // quotes, comma
  const std::size_t inMemory = sizeof(std::string) + (s.size() > 15 ? s.size() + 1 : 0);
  return std::max(inReply, inMemory);
}

// textCost's bound without reading s: every byte escapes to at most six.
std::size_t textCostBound(std::string_view s) { return 6 * s.size() + sizeof(std::string) + 4; }

// A task's keys, punctuation, coefficient and the numbered words of its title and description.
constexpr std::size_t taskOverhead = 256;

}  // namespace

std::int64_t cappedTaskCount(const derodizEequest& req, std::int64_t n) {
  // Counting escapes costs a pass over a large ticket: when even the worst case fits, the count
  // stands as it is.
  std::size_t bound = taskOverhead + sizeof(subTask) + textCostBound(req.Title) +
                      textCostBound(req.Description);
  if (req.AcceptanceCriteria) {
    for (const auto& c : *req.AcceptanceCriteria) bound += textCostBound(c);
  }
  if (n >= 1 && n <= maxFallbackTasks &&
      static_cast<std::uint64_t>(n) <= maxFallbackPlanBytes / bound) {
    return n;
  }
  std::size_t perTask = taskOverhead + sizeof(subTask) + textCost(req.Title) + textCost(req.Description);
  if (req.AcceptanceCriteria) {
    for (const auto& c : *req.AcceptanceCriteria) perTask += textCost(c);
  }
  const auto cap = std::min<std::int64_t>(maxFallbackTasks,
                                          static_cast<std::int64_t>(maxFallbackPlanBytes / perTask));
  return std::max<std::int64_t>(1, std::min(n, cap));
}

std::vector<subTask> fallbackAtomize(const derodizEequest& req, std::int64_t minT,
                                     std::int64_t maxT) {
  const std::int64_t full = fallbackTaskCount(minT, maxT);
  const std::int64_t n = cappedTaskCount(req, full);
  // The share follows the count actually made, so a capped plan still divides the whole ticket.
  const double eq = round4(1.0 / static_cast<double>(n));
  const std::string ns = std::to_string(n);
  std::vector<subTask> tasks(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) {
    subTask& t = tasks[static_cast<std::size_t>(i - 1)];
    const std::string is = std::to_string(i);
    t.Title.reserve(req.Title.size() + 16 + is.size() + ns.size());
    t.Title.append(req.Title).append(texts::partWord).append(is).append(texts::ofWord).append(ns);
    // Only the numbered head is the task's own; the ticket's text is viewed by every task, so a
    // large ticket is neither copied per task nor escaped more than once in the reply.
    t.Description.reserve(texts::splitDescriptionHead.size() + texts::splitDescriptionMiddle.size() +
                          is.size() + ns.size() + 1);
    t.Description.append(texts::splitDescriptionHead)
        .append(is)
        .append("/")
        .append(ns)
        .append(texts::splitDescriptionMiddle);
    t.DescriptionTail = req.Description;
    t.AcceptanceCriteria = req.AcceptanceCriteria ? *req.AcceptanceCriteria
                                                  : std::vector<std::string>{};
    t.EffortCoefficient = eq;
  }
  return tasks;
}

std::string fallbackCapNote(std::size_t made, std::int64_t minT, std::int64_t maxT) {
  const auto n = static_cast<std::int64_t>(made);
  if (n == fallbackTaskCount(minT, maxT)) return {};
  std::string note(texts::capHead);
  note.append(std::to_string(n)).append(texts::capTail);
  return note;
}

subTask fallbackExtend(const derodizEequest& req) {
  subTask t;
  const std::string_view note = req.ExtensionNote;
  t.Title.append(req.Title).append(texts::extensionTitleWord).append(firstLine(note, 60));
  t.Description.append(texts::extensionDescriptionHead).append(note);
  t.AcceptanceCriteria = std::vector<std::string>{
      std::string(texts::extensionCriterionHead).append(firstLine(note, 120))};
  t.EffortCoefficient = 0.3;
  return t;
}

}  // namespace zedored

/*
 * Reads the planning records from JSON and writes tasks back as JSON. The read overloads pass the
 * record to the shared reader, so its type selects the field table. Both ways of writing tasks end
 * in appendTask; the list form also hands it a memo shared by its tasks, through which repeated
 * descriptions are handled.
 */
#include "plan/records.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zedored {

result<void> readFirst(std::string_view text, derodizEequest& out, readFault* fault) {
  return readFirstJSON(text, out, fault);
}
result<void> readWhole(std::string_view text, derodizEequest& out, readFault* fault) {
  return readWholeJSON(text, out, fault);
}
result<void> readWhole(std::string_view text, atomizeAnswer& out, readFault* fault) {
  return readWholeJSON(text, out, fault);
}
result<void> readWhole(std::string_view text, extendAnswer& out, readFault* fault) {
  return readWholeJSON(text, out, fault);
}

std::string wholeDescription(const subTask& t) {
  std::string d;
  d.reserve(t.Description.size() + t.DescriptionTail.size());
  d.append(t.Description).append(t.DescriptionTail);
  return d;
}

namespace {

// memo: set when the task is one of a list, whose long descriptions may repeat.
void appendTask(std::string& out, const subTask& t, repeatMemo* memo) {
  out.append("{\"title\":");
  appendJSONString(out, t.Title);
  out.append(",\"description\":");
  // A task in a list sends its description through the memo, in one part or two. A lone task has
  // no memo, so its two parts are escaped one after the other between a single pair of quotes:
  // "ab" with the tail "cd" becomes "abcd". Leaving the tail out of any branch would cut the
  // description short.
  if (memo != nullptr && t.DescriptionTail.empty()) {
    appendRepeatableString(out, t.Description, *memo);
  } else if (memo != nullptr) {
    appendRepeatableString(out, t.Description, t.DescriptionTail, *memo);
  } else {
    out.push_back('"');
    appendJSONEscaped(out, t.Description, escapeMode::reply);
    appendJSONEscaped(out, t.DescriptionTail, escapeMode::reply);
    out.push_back('"');
  }
  out.append(",\"acceptanceCriteria\":");
  appendJSONStringList(out, t.AcceptanceCriteria);
  out.append(",\"effortCoefficient\":");
  appendJSONNumber(out, t.EffortCoefficient);
  out.push_back('}');
}

}  // namespace

void appendJSON(std::string& out, const subTask& t) { appendTask(out, t, nullptr); }

void appendJSON(std::string& out, const std::vector<subTask>& tasks) {
  appendJSON(out, tasks, nullptr);
}

void appendJSON(std::string& out, const std::vector<subTask>& tasks, bodyPieces* pieces) {
  // One memo spans the whole list, so that a later task can refer to a description met earlier. It
  // lives only for this call.
  repeatMemo memo;
  memo.pieces = pieces;
  out.push_back('[');
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendTask(out, tasks[i], &memo);
  }
  out.push_back(']');
}

}  // namespace zedored

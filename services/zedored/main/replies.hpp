#pragma once
// The reply bodies of the service's endpoints; keys in byte order.
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.hpp"
#include "plan/records.hpp"

namespace zedored {

struct healthStatus {};
struct atomizeReply {
  std::string_view model;
  std::string_view notes;
  const std::vector<subTask>& tasks;
};
struct extendReply {
  std::string_view model;
  std::string_view notes;
  const subTask& task;
};

inline void appendJSON(std::string& out, healthStatus) { out.append("{\"status\":\"ok\"}"); }
inline void appendJSON(std::string& out, const atomizeReply& r, bodyPieces* pieces) {
  out.append("{\"model\":");
  appendJSONString(out, r.model);
  out.append(",\"notes\":");
  appendJSONString(out, r.notes);
  out.append(",\"tasks\":");
  appendJSON(out, r.tasks, pieces);
  out.push_back('}');
}
inline void appendJSON(std::string& out, const atomizeReply& r) { appendJSON(out, r, nullptr); }
inline void appendJSON(std::string& out, const extendReply& r) {
  out.append("{\"model\":");
  appendJSONString(out, r.model);
  out.append(",\"notes\":");
  appendJSONString(out, r.notes);
  out.append(",\"task\":");
  appendJSON(out, r.task);
  out.push_back('}');
}

// Bytes a value will take, give or take its escapes: one allocation for the whole body.
inline std::size_t sizeHint(const subTask& t) {
  std::size_t n = 96 + t.Title.size() + t.Description.size() + t.DescriptionTail.size();
  if (t.AcceptanceCriteria) {
    for (const auto& c : *t.AcceptanceCriteria) n += c.size() + 3;
  }
  return n;
}
inline std::size_t sizeHint(healthStatus) { return 16; }
inline std::size_t sizeHint(const atomizeReply& r) {
  std::size_t n = 48 + r.model.size() + r.notes.size();
  for (const auto& t : r.tasks) {
    n += sizeHint(t);
    // A long description goes out from the reply's shared block, not from the body.
    const std::size_t tail = t.DescriptionTail.empty() ? t.Description.size() : t.DescriptionTail.size();
    if (tail >= longTextMinimum) n -= tail;
  }
  return n;
}
inline std::size_t sizeHint(const extendReply& r) {
  return 48 + r.model.size() + r.notes.size() + sizeHint(r.task);
}

}  // namespace zedored

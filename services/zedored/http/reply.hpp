#pragma once
// What a handler answers, before the session serialises it, and the JSON reply writers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "plan/records.hpp"

namespace zedored {

struct reply {
  unsigned status = 200;
  std::string_view contentType;  // always a literal
  std::vector<std::pair<std::string_view, std::string>> headers;  // beyond type, length and date
  std::string body;
  bool close = false;  // close the connection once written
};

struct healthStatus {};
struct errorEnvelope {
  std::string_view code;
  std::string_view message;
};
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
inline void appendJSON(std::string& out, const errorEnvelope& e) {
  appendErrorEnvelope(out, e.code, e.message);
}
inline void appendJSON(std::string& out, const atomizeReply& r) {
  appendAtomizeReply(out, r.model, r.notes, r.tasks);
}
inline void appendJSON(std::string& out, const extendReply& r) {
  appendExtendReply(out, r.model, r.notes, r.task);
}

// Bytes a value will take, give or take its escapes: one allocation for the whole body.
inline std::size_t sizeHint(const subTask& t) {
  std::size_t n = 96 + t.Title.size() + t.Description.size();
  if (t.AcceptanceCriteria) {
    for (const auto& c : *t.AcceptanceCriteria) n += c.size() + 3;
  }
  return n;
}
inline std::size_t sizeHint(healthStatus) { return 16; }
inline std::size_t sizeHint(const errorEnvelope& e) { return 48 + e.code.size() + e.message.size(); }
inline std::size_t sizeHint(const atomizeReply& r) {
  std::size_t n = 48 + r.model.size() + r.notes.size();
  for (const auto& t : r.tasks) n += sizeHint(t);
  return n;
}
inline std::size_t sizeHint(const extendReply& r) {
  return 48 + r.model.size() + r.notes.size() + sizeHint(r.task);
}

// Sets the JSON content type and the status, then writes v and one line feed.
template <class V>
void writeJSON(reply& w, unsigned status, const V& v) {
  w.contentType = "application/json";
  w.status = status;
  w.body.clear();
  const std::size_t hint = sizeHint(v);
  w.body.reserve(hint + hint / 16);
  appendJSON(w.body, v);
  w.body.push_back('\n');
}

inline void writeErr(reply& w, unsigned status, std::string_view code, std::string_view msg) {
  writeJSON(w, status, errorEnvelope{code, msg});
}

// Plain-text answers of the router itself.
void writeRouterText(reply& w, unsigned status, std::string_view body);

}  // namespace zedored

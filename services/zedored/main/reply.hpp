#pragma once
// What a handler answers, before the session serialises it, and the JSON reply writers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/json_writer.hpp"
#include "main/records.hpp"

namespace zedored {

struct reply {
  unsigned status = 200;
  std::string contentType;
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

// Sets the JSON content type and the status, then writes v and one line feed.
template <class V>
void writeJSON(reply& w, unsigned status, const V& v) {
  w.contentType = "application/json";
  w.status = status;
  w.body.clear();
  appendJSON(w.body, v);
  w.body.push_back('\n');
}

inline void writeErr(reply& w, unsigned status, std::string_view code, std::string_view msg) {
  writeJSON(w, status, errorEnvelope{code, msg});
}

// Plain-text answers of the router itself.
void writeRouterText(reply& w, unsigned status, std::string_view body);

}  // namespace zedored

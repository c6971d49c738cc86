#pragma once
// What a handler answers, before the session serialises it, and the writers of JSON bodies.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/escape.hpp"
#include "base/sealed_text.hpp"
#include "json/writer.hpp"

namespace zedored {

struct reply {
  unsigned status = 200;
  std::string_view contentType;                                   // always a literal
  std::vector<std::pair<std::string_view, std::string>> headers;  // beyond type, length and date
  std::string body;
  // Set when the body goes out as these ranges, in order, a range maybe more than once: ranges of
  // body, and of block where a range says so.
  std::vector<bodyRange> pieces;
  std::shared_ptr<const sealedText> block;

  std::size_t wireSize() const {
    if (pieces.empty()) return body.size();
    std::size_t n = 0;
    for (const auto& r : pieces) n += r.length;
    return n;
  }
};

// The body's bytes as they go out, pieces and block put together (for tests and tools; the
// session never builds it).
std::string wholeBody(const reply& w);

// The body of every error reply of the service's own: {"error":{"code":…,"message":…}}.
struct errorEnvelope {
  std::string_view code;
  std::string_view message;
};
inline void appendJSON(std::string& out, const errorEnvelope& e) {
  out.append("{\"error\":{\"code\":");
  appendJSONString(out, e.code);
  out.append(",\"message\":");
  appendJSONString(out, e.message);
  out.append("}}");
}
inline std::size_t sizeHint(const errorEnvelope& e) {
  return 48 + e.code.size() + e.message.size();
}

// Sets the JSON content type and the status, then writes v and one line feed. V has an
// appendJSON(std::string&, const V&) and a sizeHint(const V&): the bytes it will take, give or
// take its escapes, so the body is allocated once.
template <class V>
void writeJSON(reply& w, unsigned status, const V& v) {
  w.contentType = "application/json";
  w.status = status;
  w.body.clear();
  const std::size_t hint = sizeHint(v);
  w.body.reserve(hint + hint / 16);
  w.pieces.clear();
  w.block.reset();
  if constexpr (requires(std::string & s, bodyPieces * p) { appendJSON(s, v, p); }) {
    // Values that can repeat long texts list the repeats instead of copying them.
    bodyPieces pieces;
    appendJSON(w.body, v, &pieces);
    w.body.push_back('\n');
    finishPieces(pieces, w.body);
    w.pieces = std::move(pieces.ranges);
    w.block = std::move(pieces.block);
  } else {
    appendJSON(w.body, v);
    w.body.push_back('\n');
  }
}

inline void writeErr(reply& w, unsigned status, std::string_view code, std::string_view msg) {
  writeJSON(w, status, errorEnvelope{code, msg});
}

// Plain-text answers of the router itself.
void writeRouterText(reply& w, unsigned status, std::string_view body);

}  // namespace zedored

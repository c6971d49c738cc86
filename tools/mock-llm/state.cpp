/*
 * Holds the mock's single shared state and renders it as JSON; installing a script starts the
 * counts afresh, while the two reports only read.
 */
#include "state.hpp"

#include <boost/json.hpp>

namespace mockllm {

namespace json = boost::json;

mockState gState;

std::string installScript(std::shared_ptr<const callScript> script) {
  // Must not be null, as the reply below reads its fields.
  gState.script = std::move(script);
  gState.calls.clear();
  // clear() alone keeps the capacity; this asks for that memory back.
  gState.calls.shrink_to_fit();
  // inFlight restarts at 0 even if older calls are still running, hence the new generation below.
  gState.stats = callStats{};
  gState.nextAnswer = 0;
  ++gState.generation;
  json::object o;
  o["ok"] = true;
  o["answers"] = gState.script->answers.size();
  o["record"] = gState.script->record;
  return json::serialize(o);
}

std::string statsJson() {
  const callStats& s = gState.stats;
  json::object o;
  o["received"] = s.received;
  o["answered"] = s.answered;
  o["dropped"] = s.dropped;
  o["hungUp"] = s.hungUp;
  o["inFlight"] = s.inFlight;
  o["maxInFlight"] = s.maxInFlight;
  return json::serialize(o);
}

std::string callsJson() {
  json::array arr;
  arr.reserve(gState.calls.size());
  for (const auto& c : gState.calls) {
    json::array hs;
    hs.reserve(c.headers.size());
    // Name/value pairs keep header order and repeated names, which object keys would collapse.
    for (const auto& [n, v] : c.headers)
      hs.push_back(json::array{json::string(n), json::string(v)});
    json::object o;
    o["method"] = c.method;
    o["path"] = c.path;
    o["headers"] = std::move(hs);
    o["body"] = c.body;
    arr.push_back(std::move(o));
  }
  json::object root;
  root["calls"] = std::move(arr);
  return json::serialize(root);
}

}  // namespace mockllm

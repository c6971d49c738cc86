/*
 * Turns an uploaded JSON script into the callScript that answers provider calls, and builds the
 * one used before any upload. parseScript checks the top-level flags, then hands each entry of
 * "answers" to parseAnswer and files the result by whether it had a "when". The first problem
 * found ends parsing with its message; nullopt means success. Nothing here touches shared state:
 * route() installs the script only after parsing succeeds.
 */
#include "script.hpp"

#include <algorithm>
#include <boost/json.hpp>

namespace mockllm {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// One day, 86,400,000 ms; longer delays are cut to this, not refused.
constexpr std::int64_t maxDelayMs = 24LL * 3600 * 1000;

// A string comes back without JSON quotes; any other value becomes its JSON text, so 5 gives "5"
// and null gives "null".
std::string asText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// Reads one answer of the script; where names it in the error message.
std::optional<std::string> parseAnswer(const json::object& ao, const std::string& where,
                                       scriptAnswer& a, bool& inTurn) {
  error_code ec;
  if (auto* v = ao.if_contains("status")) {
    auto n = v->to_number<std::int64_t>(ec);
    if (ec || n < 100 || n > 999) return where + "\"status\" must be an integer 100..999";
    a.status = static_cast<unsigned>(n);
  }
  if (auto* v = ao.if_contains("delayMs")) {
    // -1 stands for "not a number", so wrong types and negative values fail the same test below.
    double d = v->is_number() ? v->to_number<double>() : -1;
    if (!(d >= 0)) return where + "\"delayMs\" must be a non-negative number";
    // Clamp while still a double: casting something like 1e300 to int64 would be undefined.
    a.delayMs = static_cast<std::int64_t>(std::min<double>(d, double(maxDelayMs)));
  }
  if (auto* v = ao.if_contains("headers")) {
    if (!v->is_object()) return where + "\"headers\" must be an object";
    for (const auto& kv : v->get_object()) {
      if (kv.key().empty()) return where + "header names must not be empty";
      a.headers.emplace_back(std::string(kv.key()), asText(kv.value()));
    }
  }
  auto* body = ao.if_contains("body");
  auto* text = ao.if_contains("text");
  // With neither given, callReply sends an empty body.
  if (body && text) return where + "give either \"body\" or \"text\", not both";
  if (body) a.body = asText(*body);
  if (text) a.text = asText(*text);
  if (auto* v = ao.if_contains("hangup")) {
    if (!v->is_bool()) return where + "\"hangup\" must be a boolean";
    a.hangup = v->get_bool();
  }
  if (auto* v = ao.if_contains("when")) {
    if (!v->is_string()) return where + "\"when\" must be a string";
    a.when = std::string(v->get_string());
  } else {
    // Tells parseScript to put this answer in the sequence; one with "when" is found only by
    // matching a call's body.
    inTurn = true;
  }
  if (auto* v = ao.if_contains("gzip")) {
    if (!v->is_bool()) return where + "\"gzip\" must be a boolean";
    a.gzip = v->get_bool();
  }
  if (auto* v = ao.if_contains("padTo")) {
    auto n = v->to_number<std::uint64_t>(ec);
    if (ec || n > bodyLimit) return where + "\"padTo\" must be a whole number up to 16 MiB";
    a.padTo = static_cast<std::size_t>(n);
  }
  if (auto* v = ao.if_contains("tailDelayMs")) {
    double d = v->is_number() ? v->to_number<double>() : -1;
    if (!(d >= 0)) return where + "\"tailDelayMs\" must be a non-negative number";
    a.tailDelayMs = static_cast<std::int64_t>(std::min<double>(d, double(maxDelayMs)));
  }
  if (auto* v = ao.if_contains("usage")) {
    if (!v->is_object()) return where + "\"usage\" must be an object";
    // Keys left out stay 0: {"output":5} reports 0 input tokens, since giving "usage" at all
    // replaces the whole estimate made in callReply.
    tokenScript u;
    for (const auto& [key, field] :
         {std::pair{"input", &tokenScript::input}, std::pair{"output", &tokenScript::output},
          std::pair{"cacheRead", &tokenScript::cacheRead},
          std::pair{"cacheWrite", &tokenScript::cacheWrite}}) {
      if (auto* n = v->get_object().if_contains(key)) {
        auto x = n->to_number<std::uint64_t>(ec);
        if (ec) return where + "\"usage\"." + key + " must be a whole number";
        u.*field = x;
      }
    }
    a.usage = u;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const callScript> defaultScript() {
  auto s = std::make_shared<callScript>();
  scriptAnswer a;
  a.text =
      R"({"tasks":[{"title":"Mock task","description":"Do it","acceptanceCriteria":["works"],"effortCoefficient":1}],"notes":"mock notes"})";
  s->answers.push_back(std::move(a));
  // takeCall stops at the last sequence entry, so this single index serves every call.
  s->sequence.push_back(0);
  return s;
}

// Fills out as it goes, so after an error it may hold part of a script and must be discarded. Pass
// a fresh callScript, as answers are appended.
std::optional<std::string> parseScript(std::string_view body, callScript& out) {
  error_code ec;
  json::value root = json::parse(body, ec);
  if (ec) return "script is not valid JSON: " + ec.message();
  if (!root.is_object()) return "script must be a JSON object";
  const auto& obj = root.get_object();
  if (auto* rec = obj.if_contains("record")) {
    if (!rec->is_bool()) return "\"record\" must be a boolean";
    out.record = rec->get_bool();
  }
  if (auto* v = obj.if_contains("refuseStructured")) {
    if (!v->is_bool()) return "\"refuseStructured\" must be a boolean";
    out.refuseStructured = v->get_bool();
  }
  auto* answers = obj.if_contains("answers");
  if (!answers || !answers->is_array() || answers->get_array().empty())
    return "\"answers\" must be a non-empty array";
  std::size_t i = 0;
  for (const auto& av : answers->get_array()) {
    const std::string where = "answers[" + std::to_string(i++) + "]: ";
    if (!av.is_object()) return where + "must be an object";
    scriptAnswer a;
    bool inTurn = false;
    if (auto err = parseAnswer(av.get_object(), where, a, inTurn)) return err;
    // Must run before the push_back below, while size() is still the index this answer will get.
    // If only the second of three answers has "when", sequence becomes {0, 2}.
    if (inTurn) out.sequence.push_back(out.answers.size());
    out.answers.push_back(std::move(a));
  }
  // takeCall computes sequence.size() - 1, which would wrap around on an empty sequence.
  if (out.sequence.empty()) return "at least one answer must come without \"when\"";
  return std::nullopt;
}

}  // namespace mockllm

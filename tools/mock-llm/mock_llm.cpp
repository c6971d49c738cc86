// mock-llm: a scriptable loopback stand-in for the LLM provider, speaking the
// OpenAI-compatible (/chat/completions) and native (/messages) dialects.
// Single event-loop thread; one coroutine per connection so thousands of slow
// calls cost only a coroutine frame, a socket and a timer each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/os.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t bodyLimit = 16u * 1024u * 1024u;
constexpr std::size_t headerLimit = 64u * 1024u;
// Bytes a client may pipeline while its call is delayed before we stop watching it.
constexpr std::size_t pipelineLimit = bodyLimit + headerLimit;
constexpr std::int64_t maxDelayMs = 24LL * 3600 * 1000;
constexpr std::size_t tailBytes = 64;  // what tailDelayMs holds back

// Operations awaited with this return their error code in a tuple instead of throwing, so a client
// that disconnects is an ordinary branch.
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Taken from the end of the request path; it decides the JSON shape that wrapText builds.
enum class dialect { chat, messages };

// Tokens a "text" answer reports in its dialect's usage fields. input is the uncached part of the
// prompt; the OpenAI-compatible prompt_tokens adds both cache counts to it, as that dialect does.
struct tokenScript {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cacheRead = 0;
  std::uint64_t cacheWrite = 0;
};

struct scriptAnswer {
  unsigned status = 200;
  std::int64_t delayMs = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent verbatim
  std::optional<std::string> text;  // wrapped into the caller's dialect
  bool hangup = false;
  std::optional<std::string> when;  // only for calls whose body contains this text
  bool gzip = false;  // body sent gzip-encoded, with Content-Encoding: gzip
  // Spaces inserted before the body's last byte up to this size, so a JSON body stays valid.
  std::size_t padTo = 0;
  // The body's last tailBytes bytes go out this long after the rest.
  std::int64_t tailDelayMs = 0;
  // Without it a text answer reports about a token per four bytes of prompt and of text.
  std::optional<tokenScript> usage;
};

struct callScript {
  std::vector<scriptAnswer> answers;
  std::vector<std::size_t> sequence;  // answers without "when", given out in turn
  bool record = true;
  // Calls asking for answers held to a schema (tool_choice, response_format) get a 400 naming
  // the field, as a provider without the feature answers.
  bool refuseStructured = false;
};

// path keeps the query string, and the header list keeps order and repeated names.
struct recordedCall {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Each call raises received and inFlight together. When it ends it leaves inFlight for exactly one
// of answered, dropped and hungUp, unless a new script came in between.
struct callStats {
  std::uint64_t received = 0;
  std::uint64_t answered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t hungUp = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t maxInFlight = 0;
};

// All state lives on the single loop thread, so no locking is needed.
struct mockState {
  std::shared_ptr<const callScript> script;
  std::vector<recordedCall> calls;
  callStats stats;
  // Counts only the answers taken from sequence; a call matched by "when" does not use up a turn.
  std::uint64_t nextAnswer = 0;
  // Bumped on every script upload so calls begun under an older script do
  // not disturb the freshly reset counters when they finish.
  std::uint64_t generation = 0;
};

mockState gState;

// In force until the first upload. It has a single answer, which therefore serves every call.
std::shared_ptr<const callScript> defaultScript() {
  auto s = std::make_shared<callScript>();
  scriptAnswer a;
  // This JSON travels as a string inside the dialect's own JSON, so a client has to parse twice to
  // reach the tasks.
  a.text =
      R"({"tasks":[{"title":"Mock task","description":"Do it","acceptanceCriteria":["works"],"effortCoefficient":1}],"notes":"mock notes"})";
  s->answers.push_back(std::move(a));
  s->sequence.push_back(0);
  return s;
}

// Lets a script write JSON inline: the string "hi" is sent as hi without quotes, while an object
// or number is sent in its serialized form.
std::string asText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// Parses an uploaded script; returns an error message on bad input.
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
    const auto& ao = av.get_object();
    scriptAnswer a;
    if (auto* v = ao.if_contains("status")) {
      auto n = v->to_number<std::int64_t>(ec);
      if (ec || n < 100 || n > 999) return where + "\"status\" must be an integer 100..999";
      a.status = static_cast<unsigned>(n);
    }
    if (auto* v = ao.if_contains("delayMs")) {
      double d = v->is_number() ? v->to_number<double>() : -1;
      if (!(d >= 0)) return where + "\"delayMs\" must be a non-negative number";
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
      out.sequence.push_back(out.answers.size());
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
      tokenScript u;
      for (const auto& [key, field] : {std::pair{"input", &tokenScript::input},
                                       std::pair{"output", &tokenScript::output},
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
    out.answers.push_back(std::move(a));
  }
  if (out.sequence.empty()) return "at least one answer must come without \"when\"";
  return std::nullopt;
}

std::string wrapText(dialect d, const std::string& text, const tokenScript& u) {
  json::object o;
  o["id"] = "mock";
  if (d == dialect::chat) {
    o["object"] = "chat.completion";
    json::object msg;
    msg["role"] = "assistant";
    msg["content"] = text;
    json::object choice;
    choice["index"] = 0;
    choice["message"] = std::move(msg);
    choice["finish_reason"] = "stop";
    o["choices"] = json::array{std::move(choice)};
    json::object usage;
    // With input 100, cacheRead 30, cacheWrite 20 and output 7 this gives 150 prompt tokens and a
    // total of 157, of which 30 are shown as cached.
    usage["prompt_tokens"] = u.input + u.cacheRead + u.cacheWrite;
    usage["completion_tokens"] = u.output;
    usage["total_tokens"] = u.input + u.cacheRead + u.cacheWrite + u.output;
    usage["prompt_tokens_details"] = json::object{{"cached_tokens", u.cacheRead}};
    o["usage"] = std::move(usage);
  } else {
    o["type"] = "message";
    o["role"] = "assistant";
    json::object part;
    part["type"] = "text";
    part["text"] = text;
    o["content"] = json::array{std::move(part)};
    o["stop_reason"] = "end_turn";
    json::object usage;
    // Here the cache counts stand beside input_tokens instead of inside it, so the same 100, 30
    // and 20 are reported as three separate numbers.
    usage["input_tokens"] = u.input;
    usage["output_tokens"] = u.output;
    usage["cache_creation_input_tokens"] = u.cacheWrite;
    usage["cache_read_input_tokens"] = u.cacheRead;
    o["usage"] = std::move(usage);
  }
  return json::serialize(o);
}

// The field of a request that asks for answers held to a schema; empty when it asks for none.
std::string_view structureField(dialect d, std::string_view body) {
  const std::string_view field = d == dialect::messages ? "tool_choice" : "response_format";
  if (body.find("\"" + std::string(field) + "\"") == std::string_view::npos) return {};
  return field;
}

// The forced tool's name in a native structured request.
std::string toolName(std::string_view body) {
  error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "tool";
  const auto* choice = v.get_object().if_contains("tool_choice");
  if (choice == nullptr || !choice->is_object()) return "tool";
  const auto* name = choice->get_object().if_contains("name");
  return name != nullptr && name->is_string() ? std::string(name->get_string()) : "tool";
}

// A native reply that uses the tool: the text as its input when it is a JSON object, else the
// text under "answer" (which no planner's check takes).
std::string wrapToolUse(const std::string& tool, const std::string& text, const tokenScript& u) {
  json::object o = json::parse(wrapText(dialect::messages, "", u)).as_object();
  error_code ec;
  json::value input = json::parse(text, ec);
  if (ec || !input.is_object()) input = json::object{{"answer", text}};
  json::object part;
  part["type"] = "tool_use";
  part["id"] = "toolu_mock";
  part["name"] = tool;
  part["input"] = std::move(input);
  o["content"] = json::array{std::move(part)};
  o["stop_reason"] = "tool_use";
  return json::serialize(o);
}

std::string refusal(dialect d, std::string_view field) {
  json::object e;
  e["type"] = "invalid_request_error";
  e["message"] = std::string(field) + ": Extra inputs are not permitted";
  json::object o;
  if (d == dialect::messages) o["type"] = "error";
  o["error"] = std::move(e);
  return json::serialize(o);
}

// One gzip member (no name, mtime 0) around a raw deflate stream.
std::string gzipped(std::string_view plain) {
  namespace zlib = beast::zlib;
  zlib::deflate_stream ds;
  // Beast's stream writes bare deflate data without a wrapper, which is why the gzip header and
  // trailer are added by hand.
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  // The length is passed explicitly because the header contains zero bytes, and a plain C string
  // would end at the first of them.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::size_t head = out.size();
  // Reserves the worst case, so the compressed size need not be known beforehand; the resize after
  // the write cuts the string to what was produced.
  out.resize(head + ds.upper_bound(plain.size()) + 8);
  zlib::z_params zs;
  zs.next_in = plain.data();
  zs.avail_in = plain.size();
  zs.next_out = out.data() + head;
  zs.avail_out = out.size() - head;
  error_code ec;
  ds.write(zs, zlib::Flush::finish, ec);  // the output room is enough to finish in one call
  out.resize(head + zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(plain.data(), plain.size());
  // The trailer is the checksum of the uncompressed bytes followed by their count, both with the
  // lowest byte first: a length of 258 is written as 2, 1, 0, 0.
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc.checksum()),
                          static_cast<std::uint32_t>(plain.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first, or the subtraction would wrap around for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only the end of the path counts, so any base URL prefix works. The caller must have cut off the
// query string.
std::optional<dialect> providerDialect(std::string_view path) {
  if (endsWith(path, "/chat/completions")) return dialect::chat;
  if (endsWith(path, "/messages")) return dialect::messages;
  return std::nullopt;
}

using httpResponse = http::response<http::string_body>;

httpResponse makeResponse(unsigned status, unsigned version, bool keepAlive, std::string body,
                       std::string_view contentType) {
  httpResponse res;
  res.result(status);
  res.version(version);
  res.set(http::field::server, "mock-llm");
  res.set(http::field::content_type, contentType);
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  return res;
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
    // Each header becomes a two-element array instead of an object member, so repeated names and
    // their order survive.
    for (const auto& [n, v] : c.headers) hs.push_back(json::array{json::string(n), json::string(v)});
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

// Waits out a delay while watching the socket, so a client that leaves is
// noticed at once. Pipelined bytes are kept in buf. Returns false if the
// client closed or errored.
asio::awaitable<bool> delayWatching(tcp::socket& sock, beast::flat_buffer& buf,
                                     std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Set once, outside the loop, so that arriving bytes cannot lengthen the delay.
  timer.expires_after(delay);
  for (;;) {
    if (buf.size() >= pipelineLimit) {
      // A client flooding us while delayed is not worth watching further.
      co_await timer.async_wait(tupleAwaitable);
      co_return true;
    }
    // The first completion cancels the other operation, and the group finishes only when both have
    // ended. Nothing is then left pending on the timer or the socket when the loop comes round
    // again.
    auto [order, timer_ec, wait_ec] =
        co_await asio::experimental::make_parallel_group(
            timer.async_wait(asio::deferred),
            sock.async_wait(tcp::socket::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order lists the operations as they completed; index 0 is the timer, the first one given to
    // the group.
    if (order[0] == 0) co_return true;  // timer fired first
    if (wait_ec) co_return false;
    // Readable: either pipelined data or EOF. Read without blocking (the
    // socket is in non-blocking mode) to tell the two apart.
    error_code ec;
    std::size_t avail = sock.available(ec);
    if (ec) co_return false;
    // At EOF no bytes are available, and a read of zero bytes would succeed without revealing it,
    // so at least 1 is requested. The upper bound is at least 1 too, because a full buffer has
    // been dealt with above.
    std::size_t want = std::clamp<std::size_t>(avail, 1, pipelineLimit - buf.size());
    std::size_t got = sock.read_some(buf.prepare(want), ec);
    // The readiness was a false alarm; go back to waiting with the same expiry.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return false;
    // Keeps the bytes for the next header read, which starts from this buffer.
    buf.commit(got);
  }
}

// True for input that breaks HTTP or exceeds a limit and so deserves an answer. The two excluded
// errors mean that the client closed, either between requests or in the middle of one.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

struct callOutcome {
  std::optional<httpResponse> response;  // nothing: close without answering
};

asio::awaitable<void> session(tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  beast::flat_buffer buf(pipelineLimit + headerLimit);

  for (;;) {
    // Give memory back while idle; a connection mostly waits between calls.
    if (buf.size() == 0) buf.shrink_to_fit();

    // Request data is scoped so it is freed before any delay starts.
    unsigned version = 11;
    bool keepAlive = true;
    std::optional<httpResponse> res;
    std::optional<dialect> dialect;
    std::shared_ptr<const callScript> script;
    const scriptAnswer* answer = nullptr;
    std::uint64_t gen = 0;
    std::size_t promptBytes = 0;
    std::string_view structured;  // the field asking for a schema, when the call has one
    std::string tool;
    {
      http::request_parser<http::string_body> parser;
      parser.body_limit(bodyLimit);
      parser.header_limit(headerLimit);

      auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, tupleAwaitable);
      (void)hn;
      if (!hec && !parser.is_done()) {
        auto& hdr = parser.get();
        if (beast::iequals(hdr[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
          auto [wec, wn] = co_await http::async_write(sock, cont, tupleAwaitable);
          (void)wn;
          if (wec) co_return;
        }
        auto [bec, bn] = co_await http::async_read(sock, buf, parser, tupleAwaitable);
        (void)bn;
        hec = bec;
      }
      if (hec) {
        if (isParseError(hec)) {
          bool tooBig = hec == http::error::body_limit || hec == http::error::header_limit;
          httpResponse bad = makeResponse(tooBig ? 413 : 400, 11, false,
                                   "bad request: " + hec.message() + "\n", "text/plain");
          co_await http::async_write(sock, bad, tupleAwaitable);
        }
        sock.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }

      auto& req = parser.get();
      version = req.version();
      keepAlive = req.keep_alive();
      std::string_view target = req.target();
      std::string_view path = target.substr(0, target.find('?'));

      if (path == "/_mock/script" && req.method() == http::verb::post) {
        auto s = std::make_shared<callScript>();
        if (auto err = parseScript(req.body(), *s)) {
          res = makeResponse(400, version, keepAlive, *err + "\n", "text/plain");
        } else {
          gState.script = std::move(s);
          gState.calls.clear();
          gState.calls.shrink_to_fit();
          gState.stats = callStats{};
          gState.nextAnswer = 0;
          ++gState.generation;
          json::object o;
          o["ok"] = true;
          o["answers"] = gState.script->answers.size();
          o["record"] = gState.script->record;
          res = makeResponse(200, version, keepAlive, json::serialize(o), "application/json");
        }
      } else if (path == "/_mock/calls" && req.method() == http::verb::get) {
        res = makeResponse(200, version, keepAlive, callsJson(), "application/json");
      } else if (path == "/_mock/stats" && req.method() == http::verb::get) {
        res = makeResponse(200, version, keepAlive, statsJson(), "application/json");
      } else if (req.method() == http::verb::post && (dialect = providerDialect(path))) {
        script = gState.script;
        for (const auto& a : script->answers) {
          if (a.when && req.body().find(*a.when) != std::string::npos) {
            answer = &a;
            break;
          }
        }
        if (!answer) {
          const std::uint64_t idx =
              std::min<std::uint64_t>(gState.nextAnswer++, script->sequence.size() - 1);
          answer = &script->answers[script->sequence[idx]];
        }
        promptBytes = req.body().size();
        structured = structureField(*dialect, req.body());
        if (!structured.empty() && *dialect == dialect::messages) tool = toolName(req.body());
        if (script->record) {
          recordedCall c;
          c.method = std::string(req.method_string());
          c.path = std::string(target);
          for (const auto& f : req) c.headers.emplace_back(f.name_string(), f.value());
          c.body = std::move(req.body());
          gState.calls.push_back(std::move(c));
        }
        gen = gState.generation;
        auto& st = gState.stats;
        ++st.received;
        ++st.inFlight;
        st.maxInFlight = std::max(st.maxInFlight, st.inFlight);
      } else {
        res = makeResponse(404, version, keepAlive, "not found\n", "text/plain");
      }
    }

    if (answer) {
      // Counters belong to the script generation the call arrived under.
      auto settle = [gen](std::uint64_t callStats::*counter) {
        if (gen != gState.generation) return;
        --gState.stats.inFlight;
        ++(gState.stats.*counter);
      };
      if (answer->delayMs > 0 &&
          !co_await delayWatching(sock, buf, std::chrono::milliseconds(answer->delayMs))) {
        settle(&callStats::dropped);
        sock.close(ec);
        co_return;
      }
      if (answer->hangup) {
        settle(&callStats::hungUp);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        co_return;
      }
      const tokenScript tokens = answer->usage.value_or(
          tokenScript{promptBytes / 4, answer->text ? answer->text->size() / 4 : 0, 0, 0});
      const bool refused = script->refuseStructured && !structured.empty();
      std::string body = refused                         ? refusal(*dialect, structured)
                         : answer->body                  ? *answer->body
                         : answer->text && !tool.empty() ? wrapToolUse(tool, *answer->text, tokens)
                         : answer->text                  ? wrapText(*dialect, *answer->text, tokens)
                                                         : std::string();
      if (!refused && body.size() < answer->padTo && !body.empty()) {
        body.insert(body.size() - 1, answer->padTo - body.size(), ' ');
      }
      if (answer->gzip && !refused) body = gzipped(body);
      res = makeResponse(refused ? 400 : answer->status, version, keepAlive, std::move(body),
                         "application/json");
      if (answer->gzip && !refused) res->set(http::field::content_encoding, "gzip");
      for (const auto& [n, v] : answer->headers) {
        // Framing is ours to set; a scripted value would corrupt the stream.
        if (beast::iequals(n, "content-length") || beast::iequals(n, "transfer-encoding")) continue;
        res->set(n, v);
      }
      error_code wec;
      if (answer->tailDelayMs > 0 && res->body().size() > tailBytes) {
        // The head and all but the tail, then the tail once the delay is over.
        http::response_serializer<http::string_body> sr(*res);
        std::tie(wec, std::ignore) = co_await http::async_write_header(sock, sr, tupleAwaitable);
        const std::string& b = res->body();
        if (!wec) {
          std::tie(wec, std::ignore) = co_await asio::async_write(
              sock, asio::buffer(b.data(), b.size() - tailBytes), tupleAwaitable);
        }
        if (!wec) {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          pause.expires_after(std::chrono::milliseconds(answer->tailDelayMs));
          co_await pause.async_wait(tupleAwaitable);
          std::tie(wec, std::ignore) = co_await asio::async_write(
              sock, asio::buffer(b.data() + b.size() - tailBytes, tailBytes), tupleAwaitable);
        }
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(sock, *res, tupleAwaitable);
      }
      settle(wec ? &callStats::dropped : &callStats::answered);
      if (wec) co_return;
    } else {
      auto [wec, wn] = co_await http::async_write(sock, *res, tupleAwaitable);
      (void)wn;
      if (wec) co_return;
    }
    if (!keepAlive) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// Owns the socket for the whole session. An exception is logged here and ends only this
// connection.
asio::awaitable<void> sessionGuarded(tcp::socket sock) {
  try {
    co_await session(std::move(sock));
  } catch (const std::exception& e) {
    // A misbehaving client must never take the mock down.
    std::cerr << "mock-llm: connection error: " << e.what() << '\n';
  }
}

// Keeps a reference to the acceptor across suspensions, so the acceptor must outlive this
// coroutine.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tupleAwaitable);
    // The acceptor was closed or its wait cancelled, so no more connections will come.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Typically out of descriptors; pause instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(tupleAwaitable);
      continue;
    }
    // Detached, so the next accept starts without waiting for this session to end.
    asio::co_spawn(ex, sessionGuarded(std::move(sock)), asio::detached);
  }
}

int usage() {
  std::cerr << "usage: mock-llm [--port N] [--black-hole]\n";
  return 2;
}

// One plain line, the port as asked for (0: any free one) and the system's reason.
int cannotListen(unsigned short port, std::string_view reason) {
  std::cerr << "mock-llm: cannot listen on port " << port << ": " << reason << '\n';
  return 1;
}

// A provider that has vanished from the network: a listening socket whose accept queue is full
// (its backlog 0 taken by one connection of its own) drops every further SYN, so connects to it
// hang until the caller's own bound, as with a black-holed route, yet on loopback.
int blackHole(unsigned short port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 0) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return cannotListen(port, std::strerror(errno));
  }
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "mock-llm: black hole: " << std::strerror(errno) << '\n';
    return 1;
  }
  // The same words as the serving mode's, so whoever starts the mock waits for one line.
  std::cout << "mock-llm black hole listening on port " << ntohs(addr.sin_port) << std::endl;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool hole = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view val;
    if (a == "--black-hole") {
      hole = true;
      continue;
    }
    if (a == "--port" && i + 1 < argc) {
      val = argv[++i];
    } else if (a.starts_with("--port=")) {
      val = a.substr(7);
    } else {
      return usage();
    }
    char* end = nullptr;
    std::string v(val);
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0 || n > 65535) return usage();
    port = static_cast<unsigned short>(n);
  }

  if (hole) return blackHole(port);
  zedored::raiseOpenFileLimit();
  gState.script = defaultScript();

  try {
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(65535, ec);
    if (ec) return cannotListen(port, ec.message());

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const error_code&, int) { ioc.stop(); });

    asio::co_spawn(ioc, acceptLoop(acceptor), asio::detached);

    std::cout << "mock-llm listening on port " << acceptor.local_endpoint().port() << std::endl;
    ioc.run();
    // Skip unwinding thousands of suspended connections; nothing else needs flushing.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "mock-llm: " << e.what() << '\n';
    return 1;
  }
}

#include "session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "answers.hpp"
#include "script.hpp"
#include "state.hpp"

namespace mockllm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t headerLimit = 64u * 1024u;
// Bytes a client may pipeline while its call is delayed before we stop watching it.
constexpr std::size_t pipelineLimit = bodyLimit + headerLimit;
constexpr std::size_t tailBytes = 64;  // what tailDelayMs holds back

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

using httpRequest = http::request<http::string_body>;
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
  res.prepare_payload();
  return res;
}

// Waits out a delay while watching the socket, so a client that leaves is
// noticed at once. Pipelined bytes are kept in buf. Returns false if the
// client closed or errored.
asio::awaitable<bool> delayWatching(tcp::socket& sock, beast::flat_buffer& buf,
                                    std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  for (;;) {
    if (buf.size() >= pipelineLimit) {
      // A client flooding us while delayed is not worth watching further.
      co_await timer.async_wait(tupleAwaitable);
      co_return true;
    }
    auto [order, timer_ec, wait_ec] =
        co_await asio::experimental::make_parallel_group(
            timer.async_wait(asio::deferred),
            sock.async_wait(tcp::socket::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return true;  // timer fired first
    if (wait_ec) co_return false;
    // Readable: either pipelined data or EOF. Read without blocking (the
    // socket is in non-blocking mode) to tell the two apart.
    error_code ec;
    std::size_t avail = sock.available(ec);
    if (ec) co_return false;
    std::size_t want = std::clamp<std::size_t>(avail, 1, pipelineLimit - buf.size());
    std::size_t got = sock.read_some(buf.prepare(want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return false;
    buf.commit(got);
  }
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A provider call as its answer needs it once the request itself is freed.
struct providerCall {
  std::shared_ptr<const callScript> script;  // holds the answer
  const scriptAnswer* answer = nullptr;
  dialect kind = dialect::chat;
  std::uint64_t gen = 0;
  std::size_t promptBytes = 0;
  std::string_view structured;  // the field asking for a schema, when the call has one
  std::string tool;
};

// What a request comes to: a reply made at once, or a provider call to answer.
struct routedRequest {
  std::optional<httpResponse> res;
  std::optional<providerCall> call;
};

// Reads one request, answering an Expect: 100-continue on the way. False when the connection
// ends instead: it closed or failed, or its request was malformed or too large (and told so).
asio::awaitable<bool> readRequest(tcp::socket& sock, beast::flat_buffer& buf,
                                  http::request_parser<http::string_body>& parser) {
  error_code ec;
  auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, tupleAwaitable);
  (void)hn;
  if (!hec && !parser.is_done()) {
    auto& hdr = parser.get();
    if (beast::iequals(hdr[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
      auto [wec, wn] = co_await http::async_write(sock, cont, tupleAwaitable);
      (void)wn;
      if (wec) co_return false;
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
    co_return false;
  }
  co_return true;
}

// Picks the call's answer (the first whose "when" its body holds, else the next in turn),
// records the call when the script says so, and counts it.
providerCall takeCall(httpRequest& req, dialect kind, std::string_view target) {
  providerCall call;
  call.kind = kind;
  call.script = gState.script;
  for (const auto& a : call.script->answers) {
    if (a.when && req.body().find(*a.when) != std::string::npos) {
      call.answer = &a;
      break;
    }
  }
  if (!call.answer) {
    const std::uint64_t idx =
        std::min<std::uint64_t>(gState.nextAnswer++, call.script->sequence.size() - 1);
    call.answer = &call.script->answers[call.script->sequence[idx]];
  }
  call.promptBytes = req.body().size();
  call.structured = structureField(kind, req.body());
  if (!call.structured.empty() && kind == dialect::messages) call.tool = toolName(req.body());
  if (call.script->record) {
    recordedCall c;
    c.method = std::string(req.method_string());
    c.path = std::string(target);
    for (const auto& f : req) c.headers.emplace_back(f.name_string(), f.value());
    c.body = std::move(req.body());
    gState.calls.push_back(std::move(c));
  }
  call.gen = gState.generation;
  auto& st = gState.stats;
  ++st.received;
  ++st.inFlight;
  st.maxInFlight = std::max(st.maxInFlight, st.inFlight);
  return call;
}

// The mock's own routes, the provider's, and 404 for the rest.
routedRequest route(httpRequest& req, unsigned version, bool keepAlive) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  routedRequest r;
  if (path == "/_mock/script" && req.method() == http::verb::post) {
    auto s = std::make_shared<callScript>();
    if (auto err = parseScript(req.body(), *s)) {
      r.res = makeResponse(400, version, keepAlive, *err + "\n", "text/plain");
    } else {
      r.res =
          makeResponse(200, version, keepAlive, installScript(std::move(s)), "application/json");
    }
  } else if (path == "/_mock/calls" && req.method() == http::verb::get) {
    r.res = makeResponse(200, version, keepAlive, callsJson(), "application/json");
  } else if (path == "/_mock/stats" && req.method() == http::verb::get) {
    r.res = makeResponse(200, version, keepAlive, statsJson(), "application/json");
  } else if (const std::optional<dialect> kind =
                 req.method() == http::verb::post ? providerDialect(path) : std::nullopt) {
    r.call = takeCall(req, *kind, target);
  } else {
    r.res = makeResponse(404, version, keepAlive, "not found\n", "text/plain");
  }
  return r;
}

// The reply to a call that is neither delayed out nor hung up on.
httpResponse callReply(const providerCall& call, unsigned version, bool keepAlive) {
  const scriptAnswer& answer = *call.answer;
  const tokenScript tokens = answer.usage.value_or(
      tokenScript{call.promptBytes / 4, answer.text ? answer.text->size() / 4 : 0, 0, 0});
  const bool refused = call.script->refuseStructured && !call.structured.empty();
  std::string body = refused       ? refusal(call.kind, call.structured)
                     : answer.body ? *answer.body
                     : answer.text && !call.tool.empty()
                         ? wrapToolUse(call.tool, *answer.text, tokens)
                     : answer.text ? wrapText(call.kind, *answer.text, tokens)
                                   : std::string();
  if (!refused && body.size() < answer.padTo && !body.empty()) {
    body.insert(body.size() - 1, answer.padTo - body.size(), ' ');
  }
  if (answer.gzip && !refused) body = gzipped(body);
  httpResponse res = makeResponse(refused ? 400 : answer.status, version, keepAlive,
                                  std::move(body), "application/json");
  if (answer.gzip && !refused) res.set(http::field::content_encoding, "gzip");
  for (const auto& [n, v] : answer.headers) {
    // Framing is ours to set; a scripted value would corrupt the stream.
    if (beast::iequals(n, "content-length") || beast::iequals(n, "transfer-encoding")) continue;
    res.set(n, v);
  }
  return res;
}

// Writes the head and all of the body but its last tailBytes, then those once delayMs is over.
asio::awaitable<error_code> writeWithTailLate(tcp::socket& sock, httpResponse& res,
                                              std::int64_t delayMs) {
  error_code wec;
  http::response_serializer<http::string_body> sr(res);
  std::tie(wec, std::ignore) = co_await http::async_write_header(sock, sr, tupleAwaitable);
  const std::string& b = res.body();
  if (!wec) {
    std::tie(wec, std::ignore) = co_await asio::async_write(
        sock, asio::buffer(b.data(), b.size() - tailBytes), tupleAwaitable);
  }
  if (!wec) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(delayMs));
    co_await pause.async_wait(tupleAwaitable);
    std::tie(wec, std::ignore) = co_await asio::async_write(
        sock, asio::buffer(b.data() + b.size() - tailBytes, tailBytes), tupleAwaitable);
  }
  co_return wec;
}

// Answers a call as its script says: after its delay (a client that leaves meanwhile drops it),
// by hanging up, or with its reply. False when the connection ends.
asio::awaitable<bool> answerCall(tcp::socket& sock, beast::flat_buffer& buf,
                                 const providerCall& call, unsigned version, bool keepAlive) {
  error_code ec;
  // Counters belong to the script generation the call arrived under.
  auto settle = [gen = call.gen](std::uint64_t callStats::*counter) {
    if (gen != gState.generation) return;
    --gState.stats.inFlight;
    ++(gState.stats.*counter);
  };
  if (call.answer->delayMs > 0 &&
      !co_await delayWatching(sock, buf, std::chrono::milliseconds(call.answer->delayMs))) {
    settle(&callStats::dropped);
    sock.close(ec);
    co_return false;
  }
  if (call.answer->hangup) {
    settle(&callStats::hungUp);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    co_return false;
  }
  httpResponse res = callReply(call, version, keepAlive);
  error_code wec;
  if (call.answer->tailDelayMs > 0 && res.body().size() > tailBytes) {
    wec = co_await writeWithTailLate(sock, res, call.answer->tailDelayMs);
  } else {
    std::tie(wec, std::ignore) = co_await http::async_write(sock, res, tupleAwaitable);
  }
  settle(wec ? &callStats::dropped : &callStats::answered);
  co_return !wec;
}

asio::awaitable<void> session(tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  beast::flat_buffer buf(pipelineLimit + headerLimit);

  for (;;) {
    // Give memory back while idle; a connection mostly waits between calls.
    if (buf.size() == 0) buf.shrink_to_fit();

    unsigned version = 11;
    bool keepAlive = true;
    routedRequest routed;
    // Request data is scoped so it is freed before any delay starts.
    {
      http::request_parser<http::string_body> parser;
      parser.body_limit(bodyLimit);
      parser.header_limit(headerLimit);
      if (!co_await readRequest(sock, buf, parser)) co_return;
      auto& req = parser.get();
      version = req.version();
      keepAlive = req.keep_alive();
      routed = route(req, version, keepAlive);
    }

    if (routed.call) {
      if (!co_await answerCall(sock, buf, *routed.call, version, keepAlive)) co_return;
    } else {
      auto [wec, wn] = co_await http::async_write(sock, *routed.res, tupleAwaitable);
      (void)wn;
      if (wec) co_return;
    }
    if (!keepAlive) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> sessionGuarded(tcp::socket sock) {
  try {
    co_await session(std::move(sock));
  } catch (const std::exception& e) {
    // A misbehaving client must never take the mock down.
    std::cerr << "mock-llm: connection error: " << e.what() << '\n';
  }
}

}  // namespace

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tupleAwaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Typically out of descriptors; pause instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(tupleAwaitable);
      continue;
    }
    asio::co_spawn(ex, sessionGuarded(std::move(sock)), asio::detached);
  }
}

}  // namespace mockllm

#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>

#include "base/texts.hpp"
#include "http/body_reader.hpp"
#include "http/gate.hpp"
#include "http/reply_head.hpp"
#include "http/reply_writer.hpp"
#include "http/request_id.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"

namespace zedored {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
// Bytes a handler's wait may buffer from the peer (pipelined requests) before it stops watching.
constexpr std::size_t maxWatchBuffer = 1 << 20;
// What an idle connection holds ready for its next request; most requests fit.
constexpr std::size_t idleReadSize = 1024;
constexpr std::size_t keptBufferSize = 4096;
constexpr std::size_t watchReadSize = 512;
constexpr std::size_t maxBodyRead = 64 * 1024;

struct connection {
  tcp::socket sock;
  beast::flat_buffer buf;
  connectionSlot slot;
  loopState& loop;

  connection(tcp::socket s, loopState& l) : sock(std::move(s)), loop(l) {
    slot.socket = &sock;
    loop.add(slot);
  }
  ~connection() {
    loop.remove(slot);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
    loop.drain().connectionEnded();
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
};

// What of a request decides the connection's fate besides its framing.
struct exchangeState {
  bool mustClose = false;  // framing broke or the body was refused: no reuse
  bool stopWatch = false;  // the handler is done
  bool peerGone = false;
};

// Reads from the peer while the handler runs, so that its leaving is noticed at once and cancels
// the request's context. Runs beside the handler and ends with it.
asio::awaitable<void> watchPeer(connection& c, requestContext& ctx, exchangeState& st) {
  while (!st.stopWatch && c.buf.size() < maxWatchBuffer) {
    // Thousands of requests may wait on the model at once: with nothing buffered, none of them
    // holds a receive buffer until the peer actually sends something.
    if (c.buf.size() == 0) c.buf.shrink_to_fit();
    auto [waited] = co_await c.sock.async_wait(tcp::socket::wait_read, tupleAwaitable);
    if (st.stopWatch) break;
    if (waited) {
      st.peerGone = true;
      ctx.cancel();
      break;
    }
    // Small pieces: what arrives during a request is rare and small.
    auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(watchReadSize), tupleAwaitable);
    if (st.stopWatch) {
      if (!ec) c.buf.commit(n);
      break;
    }
    if (ec) {
      st.peerGone = true;
      ctx.cancel();
      break;
    }
    c.buf.commit(n);
  }
}

// The handler, then the end of the watch beside it.
asio::awaitable<reply> handleThenStopWatch(const route& r, const request& req, requestBody body,
                                           requestContext& ctx, connection& c, exchangeState& st) {
  reply w = co_await r.handle(req, std::move(body), ctx);
  st.stopWatch = true;
  boost::system::error_code ignored;
  c.sock.cancel(ignored);
  co_return w;
}

// What is left of an unread body may already be buffered (a chunked body's last chunk, a small
// body nobody asked for): skipping it without reading the socket keeps the connection usable.
void skipBufferedBody(connection& c, requestParser& p) {
  p.sink = nullptr;
  while (!p.is_done() && c.buf.size() != 0) {
    beast::error_code ec;
    const std::size_t used = p.put(c.buf.data(), ec);
    c.buf.consume(used);
    if (ec || used == 0) break;
  }
}

// Bytes the peer has sent that no read has taken yet.
bool bytesWaiting(tcp::socket& sock) {
  boost::system::error_code ec;
  const std::size_t n = sock.available(ec);
  return !ec && n != 0;
}

requestBody failedBody(std::string why) {
  requestBody b;
  b.failure = std::move(why);
  return b;
}

asio::awaitable<requestBody> readFirstValueBody(connection& c, requestParser& p,
                                                const sessionSettings& settings,
                                                exchangeState& st) {
  if (p.expectContinue && p.version >= 11 && !p.is_done()) {
    auto [ec, n] =
        co_await asio::async_write(c.sock, asio::buffer(texts::continueReply), tupleAwaitable);
    (void)n;
    if (ec) {
      st.mustClose = true;
      co_return failedBody(std::string(texts::unexpectedEOF));
    }
  }
  firstValueBody gathered(settings.bodyLimit);
  if (auto len = p.content_length()) gathered.expect(*len);
  p.sink = &gathered;
  // The sweep closes a body that stalls for the header timeout or runs past the body timeout.
  const auto bodyEnd = std::chrono::steady_clock::now() + settings.bodyTimeout;
  const auto nextDeadline = [&] {
    return std::min(std::chrono::steady_clock::now() + settings.headerTimeout, bodyEnd);
  };
  c.slot.deadline = nextDeadline();
  c.slot.state = connectionSlot::phase::body;
  std::size_t received = 0;
  while (!p.is_done() && !gathered.complete()) {
    auto [ec, n] = co_await http::async_read_some(c.sock, c.buf, p, tupleAwaitable);
    if (ec) {
      p.sink = nullptr;
      st.mustClose = true;
      c.slot.state = connectionSlot::phase::busy;
      if (ec == asio::error::operation_aborted)
        co_return failedBody(std::string(texts::bodyTimeout));
      co_return failedBody((ec == http::error::partial_message || ec == asio::error::eof ||
                            ec == http::error::end_of_stream)
                               ? std::string(texts::unexpectedEOF)
                               : ec.message());
    }
    if (n != 0) {
      c.slot.deadline = nextDeadline();
      received += n;
      // Each read as large as what has arrived so far, up to a cap: a large body is not taken a
      // kilobyte at a time, and memory still follows the bytes received.
      const std::size_t want = std::min(maxBodyRead, std::max(received, c.buf.capacity()));
      if (c.buf.capacity() - c.buf.size() < want) c.buf.reserve(c.buf.size() + want);
    }
  }
  c.slot.state = connectionSlot::phase::busy;
  p.sink = nullptr;
  const bool ended = gathered.ended();
  requestBody body = gathered.take();
  if (!body.failure.empty()) st.mustClose = true;
  if (ended) skipBufferedBody(c, p);
  co_return body;
}

// What the counters and the request log keep of one exchange.
struct exchangeRecord {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  requestId id;
  std::size_t routeSlot = unmatchedRoute;
  bool planning = false;
  logNotes notes;  // the handler's, for the request line
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  traceContext traceHeaders;
};

// Makes the request's context reachable from its loop while its handler runs.
struct handledRequest {
  connectionSlot& slot;
  handledRequest(connectionSlot& s, requestContext& ctx) : slot(s) { slot.request = &ctx; }
  ~handledRequest() { slot.request = nullptr; }
  handledRequest(const handledRequest&) = delete;
  handledRequest& operator=(const handledRequest&) = delete;
};

// The caller's trace context, when its traceparent is one valid field: a second traceparent
// makes the context ambiguous, and a tracestate is meaningless without its traceparent.
traceContext traceContextOf(const requestParser& p) {
  if (p.traceparentFields != 1 || !validTraceparent(p.traceparent)) return {};
  return {p.traceparent, forwardableTracestate(p.tracestate) ? std::string_view(p.tracestate)
                                                             : std::string_view()};
}

// A request counts as in flight from its head to its reply.
struct inFlightMark {
  requestSeries& m;
  explicit inFlightMark(requestSeries& s) : m(s) { m.requestsInFlight.add(1); }
  ~inFlightMark() {
    m.requestsInFlight.add(-1);
    m.requestsDone.add();
  }
  inFlightMark(const inFlightMark&) = delete;
  inFlightMark& operator=(const inFlightMark&) = delete;
};

void writeRequestLine(logger& log, const exchangeRecord& x, const requestParser& p, unsigned status,
                      std::chrono::microseconds took) {
  std::string_view path = p.target;
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const std::string statusText = std::to_string(status);
  const std::string in = std::to_string(x.bytesIn);
  const std::string out = std::to_string(x.bytesOut);
  const std::string ms = formatMillis(took);
  std::array<logAttr, 8 + logNotes::capacity> attrs{{{"method", p.method},
                                 {"path", path},
                                 {"status", statusText},
                                 {"bytesIn", in},
                                 {"bytesOut", out},
                                 {"durationMs", ms},
                                 {"requestId", x.id.view()}}};
  std::size_t n = 7;
  if (x.planning) {
    for (std::size_t i = 0; i < x.notes.size(); ++i) attrs[n++] = x.notes.at(i);
  }
  // Only for callers that send a trace context: the line of every other caller stays as it was.
  if (!x.traceHeaders.traceparent.empty()) {
    attrs[n++] = {"traceId", traceIdOf(x.traceHeaders.traceparent)};
  }
  log.write(logLevel::info, texts::requestEvent, std::span<const logAttr>(attrs.data(), n));
}

void noteExchange(loopState& loop, const sessionSettings& settings, const exchangeRecord& x,
                  const requestParser& p, unsigned status) {
  requestSeries& m = loop.series();
  const auto took = elapsedSince(x.started);
  m.requests[x.routeSlot][statusSlot(status)].add();
  if (x.planning) m.latency[x.routeSlot].observe(took);
  if (settings.accessLog != nullptr) writeRequestLine(*settings.accessLog, x, p, status, took);
}

// Every reply the session writes goes out here, so each carries its id and is counted and logged
// the same way. True when the write succeeded.
asio::awaitable<bool> sendReply(connection& c, const sessionSettings& settings, exchangeRecord& x,
                                const requestParser& p, const reply& w, bool close, bool http10,
                                bool headOnly) {
  std::string head;
  serializeHead(head, w, close, http10, x.id.view());
  boost::system::error_code ec;
  std::tie(ec, std::ignore) = co_await writeReply(c.sock, head, w, headOnly);
  x.bytesOut = headOnly ? head.size() : head.size() + w.wireSize();
  noteExchange(c.loop, settings, x, p, w.status);
  co_return !ec;
}

// Serves one request whose first bytes are in c.buf; true when the connection may go on. Its
// frame holds all per-request state, so an idle connection keeps only the loop below.
asio::awaitable<bool> serveOne(connection& c, const routeTable& routes,
                               const sessionSettings& settings) {
  loopState& loop = c.loop;
  requestParser p(settings.headerLimit);
  exchangeRecord x;
  {
    auto [ec, n] = co_await http::async_read_header(c.sock, c.buf, p, tupleAwaitable);
    x.bytesIn = n;
    if (ec) {
      reply w;
      if (ec == http::error::header_limit) {
        writeRouterText(w, 431, texts::headerTooLargeBody);
      } else if (p.unsupportedCoding) {
        writeRouterText(w, 501, texts::unsupportedCodingBody);
      } else if (ec.category() == http::make_error_code(http::error::header_limit).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        writeRouterText(w, 400, texts::badRequestBody);
      } else {
        co_return false;  // the peer left or the deadline passed: nothing to answer
      }
      const inFlightMark mark(loop.series());
      x.id = requestId::of(p.requestIdField);
      co_await sendReply(c, settings, x, p, w, true, false, false);
      co_return false;
    }
  }
  if (p.version >= 11 && !p.hasHost) {
    // Without Host an HTTP/1.1 request names no origin; it is refused as malformed framing is.
    const inFlightMark mark(loop.series());
    x.id = requestId::of(p.requestIdField);
    reply w;
    writeRouterText(w, 400, texts::badRequestBody);
    co_await sendReply(c, settings, x, p, w, true, false, p.method == "HEAD");
    co_return false;
  }
  c.slot.state = connectionSlot::phase::busy;
  const inFlightMark mark(loop.series());
  x.id = requestId::of(p.requestIdField);
  x.traceHeaders = traceContextOf(p);
  const request req{p.method, p.target};
  reply w;
  exchangeState st;
  bool bodyRead = false;
  const routeDecision d = routeRequest(routes, req.method, req.target);
  if (d.target != nullptr && d.kind != routeDecision::outcome::redirect &&
      routes.indexOf(*d.target) < maxRoutes) {
    x.routeSlot = routes.indexOf(*d.target);
    x.planning = d.target->planning;
  }
  if (d.kind != routeDecision::outcome::handle) {
    writeRouterReply(w, routes, d, req.method);
    // A target of no form a route knows (CONNECT's among them) leaves the rest of the stream
    // with no sure meaning.
    if (d.kind == routeDecision::outcome::badTarget) st.mustClose = true;
  } else if (const route& r = *d.target;
             r.gated && !tokenAccepted(settings.token, p.authorization)) {
    writeUnauthorized(w);
  } else {
    requestContext ctx(loop.io());
    ctx.requestId = x.id.view();
    ctx.loopIndex = loop.index();
    ctx.traceHeaders = x.traceHeaders;
    const handledRequest handled(c.slot, ctx);
    if (loop.cuttingModelCalls()) ctx.cancel(cancelCause::draining);
    requestBody body;
    if (r.body == bodyPolicy::firstJSONValue) {
      bodyRead = true;
      body = co_await readFirstValueBody(c, p, settings, st);
    }
    if (settings.watchPeers && bodyRead && body.failure.empty() && !st.mustClose) {
      using namespace asio::experimental::awaitable_operators;
      w = co_await (handleThenStopWatch(r, req, std::move(body), ctx, c, st) &&
                    watchPeer(c, ctx, st));
      if (st.peerGone) {
        x.notes = std::move(ctx.notes);
        x.bytesIn += p.bodyBytes;
        noteExchange(loop, settings, x, p, clientLeftStatus);
        co_return false;
      }
    } else {
      w = co_await r.handle(req, std::move(body), ctx);
    }
    x.notes = std::move(ctx.notes);
  }
  if (!bodyRead && !p.is_done()) skipBufferedBody(c, p);
  const bool close = !p.keep_alive() || !p.is_done() || st.mustClose ||
                     loop.drain().draining.load(std::memory_order_relaxed);
  x.bytesIn += p.bodyBytes;
  const bool sent =
      co_await sendReply(c, settings, x, p, w, close, p.version == 10, req.method == "HEAD");
  co_return sent && !close;
}

}  // namespace

asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                 const sessionSettings& settings, tcp::socket socket) {
  connection c(std::move(socket), loop);
  boost::system::error_code ignored;
  c.sock.set_option(tcp::no_delay(true), ignored);
  for (;;) {
    // Once the drain closes idle connections, one is closed only when no byte of a next
    // request has arrived: a request already sent is served (with Connection: close), not lost.
    if (loop.closingIdle() && c.buf.size() == 0 && !bytesWaiting(c.sock)) co_return;
    c.slot.state = connectionSlot::phase::idle;
    c.slot.deadline = std::chrono::steady_clock::now() + settings.headerTimeout;
    while (c.buf.size() == 0) {
      // Reading rather than waiting for readability spares the reactor an epoll_ctl per request.
      auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(idleReadSize), tupleAwaitable);
      if (ec == asio::error::operation_aborted && loop.closingIdle() && bytesWaiting(c.sock)) {
        continue;  // the drain's cancel raced a request that had already arrived
      }
      if (ec) co_return;
      c.buf.commit(n);
    }
    c.slot.state = connectionSlot::phase::header;
    loop.noteActivity();
    const bool goOn = co_await serveOne(c, routes, settings);
    loop.noteActivity();
    if (!goOn) co_return;
    // A large request's buffer is given back before the connection idles; a small one stays so
    // a busy connection does not allocate per request.
    if (c.buf.size() == 0 && c.buf.capacity() > keptBufferSize) c.buf.shrink_to_fit();
  }
}

sessionSettings sessionSettingsFrom(const config& cfg, logger& log) {
  sessionSettings s = opsSessionSettingsFrom(cfg);
  s.token = cfg.token;
  s.watchPeers = !cfg.apiKey.empty();
  s.accessLog = cfg.accessLog ? &log : nullptr;
  return s;
}

sessionSettings opsSessionSettingsFrom(const config& cfg) {
  sessionSettings s;
  s.headerTimeout = cfg.headerTimeout;
  s.bodyTimeout = cfg.bodyTimeout;
  s.headerLimit = cfg.headerLimit;
  s.bodyLimit = cfg.bodyLimit;
  return s;
}

}  // namespace zedored

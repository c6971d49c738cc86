#include "http/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/texts.hpp"
#include "http/exchange.hpp"
#include "http/reply_head.hpp"
#include "http/reply_writer.hpp"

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
// The most one read of a head or body asks of the socket, as Beast's reads do.
constexpr std::size_t maxRead = 64 * 1024;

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

// Watches the peer while a handler runs, so that its leaving is noticed at once and cancels the
// request's context. The end of the peer's stream is taken for its leaving, as the model call
// should not run on for a client that may be gone; the reply is still written (sendReply).
// Thousands of requests may wait on the model at once, so a waiting request holds only a
// readiness wait and this state, no coroutine frames of its own: what arrives is read without
// blocking (the socket is non-blocking) when the wait says it is there, so no read with a buffer
// of its own is ever left pending when the handler ends.
class peerWatch {
 public:
  peerWatch(connection& c, requestContext& ctx) : st_(std::make_shared<state>(c, ctx)) { arm(st_); }
  // Ends the watch: its wait is cancelled and its completion touches nothing but its own state.
  ~peerWatch() {
    const bool watching = st_->c != nullptr;
    if (watching) {
      connection& c = *st_->c;
      st_->c = nullptr;
      boost::system::error_code ignored;
      c.sock.cancel(ignored);
    }
  }
  peerWatch(const peerWatch&) = delete;
  peerWatch& operator=(const peerWatch&) = delete;

  bool peerGone() const { return st_->peerGone; }

 private:
  struct state {
    connection* c;  // nullptr once the handler is done
    requestContext* ctx;
    bool peerGone = false;
    state(connection& conn, requestContext& context) : c(&conn), ctx(&context) {}
  };

  static void arm(const std::shared_ptr<state>& st) {
    // With nothing buffered, a waiting request holds no receive buffer until the peer sends.
    if (st->c->buf.size() == 0) st->c->buf.shrink_to_fit();
    st->c->sock.async_wait(tcp::socket::wait_read,
                           [st](const boost::system::error_code& ec) { woke(st, ec); });
  }

  static void woke(const std::shared_ptr<state>& st, const boost::system::error_code& waited) {
    if (st->c == nullptr) return;
    connection& c = *st->c;
    if (waited) {
      gone(*st);
      return;
    }
    // Small pieces: what arrives during a request is rare and small.
    boost::system::error_code ec;
    const std::size_t n = c.sock.read_some(c.buf.prepare(watchReadSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      arm(st);
      return;
    }
    if (ec) {
      gone(*st);
      return;
    }
    c.buf.commit(n);
    if (c.buf.size() < maxWatchBuffer) arm(st);
  }

  static void gone(state& st) {
    st.peerGone = true;
    st.c = nullptr;
    st.ctx->cancel();
  }

  std::shared_ptr<state> st_;
};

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

struct readResult {
  beast::error_code ec;
  std::size_t parsed = 0;
};

// One read the way Beast's reads go: what is buffered is parsed first, and the socket is read
// only when that is not enough; a peer that ends the stream is told apart from one that cuts a
// request short. Returns as soon as bytes of a body were parsed, so that each body read moves
// the body's deadline on and sizes the next read.
asio::awaitable<readResult> readSome(connection& c, requestIntake& in) {
  readResult r;
  if (c.buf.size() != 0) {
    r.parsed += in.feed(c.buf, r.ec);
    if (r.ec != http::error::need_more) co_return r;
  }
  for (;;) {
    auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(beast::read_size(c.buf, maxRead)),
                                                   tupleAwaitable);
    c.buf.commit(n);
    if (ec == asio::error::eof) {
      in.feedEof(r.ec);
      co_return r;
    }
    if (ec) {
      r.ec = ec;
      co_return r;
    }
    r.parsed += in.feed(c.buf, r.ec);
    if (r.ec != http::error::need_more) co_return r;
    if (r.parsed != 0) {
      // Part of a body: back to the caller, which moves the deadline on and lets the next read
      // grow with what has arrived.
      r.ec = {};
      co_return r;
    }
  }
}

asio::awaitable<readResult> readHead(connection& c, requestIntake& in) {
  readResult total;
  while (in.wantsBytes()) {
    const readResult r = co_await readSome(c, in);
    total.parsed += r.parsed;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
  }
  co_return total;
}

// The body goes to out rather than back through the awaitable, whose value the caller's frame
// would keep beside its own for the whole request.
asio::awaitable<void> readFirstValueBody(connection& c, requestIntake& in,
                                         const sessionSettings& settings, requestBody& out) {
  const requestParser& p = in.parser();
  in.readBody(settings.bodyLimit);
  if (p.head().expectContinue && p.head().version >= 11 && !p.is_done()) {
    auto [ec, n] =
        co_await asio::async_write(c.sock, asio::buffer(texts::continueReply), tupleAwaitable);
    (void)n;
    if (ec) {
      out = failedBody(std::string(texts::unexpectedEOF));
      co_return;
    }
  }
  // The sweep closes a body that stalls for the header timeout or runs past the body timeout.
  const auto bodyEnd = std::chrono::steady_clock::now() + settings.bodyTimeout;
  const auto nextDeadline = [&] {
    return std::min(std::chrono::steady_clock::now() + settings.headerTimeout, bodyEnd);
  };
  c.slot.deadline = nextDeadline();
  c.slot.state = connectionSlot::phase::body;
  std::size_t received = 0;
  while (in.wantsBytes()) {
    const readResult r = co_await readSome(c, in);
    if (r.ec) {
      c.slot.state = connectionSlot::phase::busy;
      out = failedBody(bodyReadFailure(r.ec));
      co_return;
    }
    if (r.parsed != 0) {
      c.slot.deadline = nextDeadline();
      received += r.parsed;
      // Each read as large as what has arrived so far, up to a cap: a large body is not taken a
      // kilobyte at a time, and memory still follows the bytes received.
      const std::size_t want = std::min(maxBodyRead, std::max(received, c.buf.capacity()));
      if (c.buf.capacity() - c.buf.size() < want) c.buf.reserve(c.buf.size() + want);
    }
  }
  c.slot.state = connectionSlot::phase::busy;
  out = in.takeBody(c.buf);
}

// Makes the request's context reachable from its loop, for the drain's cut.
struct handledRequest {
  connectionSlot& slot;
  handledRequest(connectionSlot& s, requestContext& ctx) : slot(s) { slot.request = &ctx; }
  ~handledRequest() { slot.request = nullptr; }
  handledRequest(const handledRequest&) = delete;
  handledRequest& operator=(const handledRequest&) = delete;
};

// The handler's run, from its body read to its answer. The loop's hold on the context comes
// first, before the body is read, so that a drain's cut during the read still reaches the model
// call; the watch on the peer starts only once the body is in, as until then the session's own
// reads take what the peer sends. Both end with the run, which ends when the handler has
// answered and before the reply is written: the watch's end cancels what waits on the socket,
// which would cut the reply's write short if it came later, and stops its reads into the
// connection's buffer before the session takes the buffer back. The context outlives the run, so
// neither ever points at a context that is gone.
class handlerRun {
 public:
  handlerRun(connection& c, requestContext& ctx) : c_(c), ctx_(ctx), reachable_(c.slot, ctx) {
    if (c.loop.cuttingModelCalls()) ctx.cancel(cancelCause::draining);
  }
  // The watch must not outlive the run, whoever started it.
  ~handlerRun() { ctx_.setOnLongWait(nullptr, nullptr); }
  handlerRun(const handlerRun&) = delete;
  handlerRun& operator=(const handlerRun&) = delete;

  // The peer is watched once the handler says it waits on something slow (the model), not
  // before: a reply that needs no such wait costs no readiness wait on the socket.
  void watchPeerWhenWaiting() {
    ctx_.setOnLongWait([](void* run) { static_cast<handlerRun*>(run)->watchPeer(); }, this);
  }
  void watchPeer() {
    if (!watch_) watch_.emplace(c_, ctx_);
  }
  // The watch saw the peer's stream end.
  bool peerGone() const { return watch_ && watch_->peerGone(); }

 private:
  connection& c_;
  requestContext& ctx_;
  handledRequest reachable_;
  std::optional<peerWatch> watch_;
};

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

// Writes the reply with its id, then counts and logs the exchange. True when the write succeeded.
// peerLeft: the watch saw the peer's stream end. That may be a client that only half-closed and
// still reads, so the reply is written all the same; when it cannot be, the client was gone, and
// the exchange is counted as one whose client left, with nothing sent.
asio::awaitable<bool> sendReply(connection& c, const sessionSettings& settings, exchangeRecord& x,
                                const requestHead& h, const reply& w, const replyFraming& f,
                                bool peerLeft) {
  std::string head;
  serializeHead(head, w, f.close, f.keepAlive10, x.id.view());
  boost::system::error_code ec;
  std::tie(ec, std::ignore) = co_await writeReply(c.sock, head, w, f.headOnly);
  const bool gone = peerLeft && ec;
  x.bytesOut = gone ? 0 : f.headOnly ? head.size() : head.size() + w.wireSize();
  noteExchange(c.loop.series(), settings.accessLog, x, h, gone ? clientLeftStatus : w.status);
  co_return !ec;
}

// Serves one request whose first bytes are in c.buf; true when the connection may go on. Its
// frame holds all per-request state, so an idle connection keeps only the loop below.
asio::awaitable<bool> serveOne(connection& c, const routeTable& routes,
                               const sessionSettings& settings) {
  requestIntake in(settings.headerLimit);
  const requestParser& p = in.parser();
  const requestHead& head = p.head();
  exchangeRecord x;
  const readResult h = co_await readHead(c, in);
  x.bytesIn = h.parsed;
  headDecision d = decideHead(head, h.ec, routes, settings.token);
  if (d.what == headDecision::kind::silent) co_return false;
  if (d.what != headDecision::kind::refused) c.slot.state = connectionSlot::phase::busy;
  const inFlightMark mark(c.loop.series());
  x.id = requestId::of(head.requestIdField);
  x.routeSlot = d.routeSlot;
  x.timed = d.timed;
  bool bodyFailed = false;
  bool peerLeft = false;
  // The handler's part runs in this frame rather than one of its own, as thousands of requests
  // may wait in it at once. Its context outlives the run: the request line takes the handler's
  // notes from it.
  std::optional<requestContext> ctx;
  if (d.what == headDecision::kind::handled) {
    x.traceHeaders = traceContextOf(head);
    const route& r = *d.target;
    ctx.emplace(c.loop.io());
    ctx->requestId = x.id.view();
    ctx->loopIndex = c.loop.index();
    ctx->traceHeaders = x.traceHeaders;
    x.notes = &ctx->notes;
    handlerRun run(c, *ctx);
    requestBody body;
    if (r.body == bodyPolicy::firstJSONValue) {
      co_await readFirstValueBody(c, in, settings, body);
      bodyFailed = !body.failure.empty();
    }
    const request req{head.method, head.target, head.idempotencyKey, head.idempotencyKeyFields,
                      head.cacheControl};
    if (settings.watchPeers && in.readingBody() && !bodyFailed) run.watchPeerWhenWaiting();
    // One call site: each co_await keeps its own copy of the reply in the frame. The body moves
    // to the handler outside the co_await, so the frame keeps no copy of it.
    auto handling = r.handle(req, std::move(body), *ctx);
    d.w = co_await std::move(handling);
    peerLeft = run.peerGone();
  }
  if (d.what != headDecision::kind::refused && !in.readingBody()) in.skipBuffered(c.buf);
  addCorsHeaders(d, head);
  const replyFraming f =
      frameReply(d, p, bodyFailed, c.loop.drain().draining.load(std::memory_order_relaxed));
  x.bytesIn += p.bodyBytes();
  const bool sent = co_await sendReply(c, settings, x, head, d.w, f, peerLeft);
  co_return sent && !f.close;
}

}  // namespace

asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                 const sessionSettings& settings, tcp::socket socket) {
  connection c(std::move(socket), loop);
  boost::system::error_code ignored;
  c.sock.set_option(tcp::no_delay(true), ignored);
  // The peer watch reads what the socket holds without waiting for more.
  c.sock.non_blocking(true, ignored);
  for (;;) {
    c.slot.state = connectionSlot::phase::idle;
    c.slot.deadline = std::chrono::steady_clock::now() + settings.headerTimeout;
    while (requestIntake::noRequestYet(c.buf)) {
      // Once the drain closes idle connections, one is closed only when no byte of a next
      // request has arrived: a request already sent is served (with Connection: close), not lost.
      if (loop.closingIdle() && !bytesWaiting(c.sock)) co_return;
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

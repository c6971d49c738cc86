#include "http/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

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

// The Date header changes once a second; each loop thread keeps its own copy.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    cachedSecond = now;
  }
  return {text, len};
}

void appendNumber(std::string& out, std::size_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

// close: the connection ends after this reply; keepAlive10: an HTTP/1.0 peer asked to keep it.
void serializeHead(std::string& head, const reply& r, bool close, bool keepAlive10 = false) {
  head.clear();
  head.reserve(256);
  head.append("HTTP/1.1 ");
  appendNumber(head, r.status);
  head.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  head.append(reason.data(), reason.size());
  head.append("\r\n");
  if (!r.contentType.empty()) head.append("Content-Type: ").append(r.contentType).append("\r\n");
  for (const auto& [name, value] : r.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("Date: ").append(httpDate()).append("\r\n");
  head.append("Content-Length: ");
  appendNumber(head, r.body.size());
  head.append("\r\n");
  if (close) {
    head.append("Connection: close\r\n");
  } else if (keepAlive10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

// Keeps only what the service reads of a request, so no header field is ever stored (and no
// field size limit of a general container applies), and hands body bytes straight to our buffer.
class requestParser : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::string authorization;  // first value
  bool hasAuthorization = false;
  bool expectContinue = false;

  // The body lands here once the handler asks for it; past `limit` bytes are dropped.
  std::unique_ptr<char[]> body;
  std::size_t bodySize = 0;
  std::size_t bodyCap = 0;
  std::size_t bodyLimit = 0;
  bool discardBody = false;

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    if (f == http::field::authorization && !hasAuthorization) {
      hasAuthorization = true;
      authorization.assign(value.data(), value.size());
    } else if (f == http::field::expect) {
      expectContinue = expectContinue || beast::iequals(value, "100-continue");
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, beast::error_code&) override { return take(b); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b,
                                 beast::error_code&) override {
    return take(b);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view b) {
    if (discardBody || bodySize >= bodyLimit) return b.size();
    const std::size_t n = std::min(b.size(), bodyLimit - bodySize);
    if (bodySize + n > bodyCap) {
      std::size_t bigger = std::max<std::size_t>(bodyCap * 2, 16 * 1024);
      while (bigger < bodySize + n) bigger *= 2;
      bigger = std::min(bigger, bodyLimit);
      std::unique_ptr<char[]> grown(new char[bigger]);
      if (bodySize != 0) std::memcpy(grown.get(), body.get(), bodySize);
      body = std::move(grown);
      bodyCap = bigger;
    }
    std::memcpy(body.get() + bodySize, b.data(), n);
    bodySize += n;
    return b.size();
  }
};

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

// Reads from the peer while a handler waits, so that its leaving is noticed at once.
struct peerWatch {
  explicit peerWatch(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  bool running = false;
  bool stop = false;
  bool peerGone = false;
  asio::steady_timer done;  // cancelled when the watch ends, as a wake-up for the session
};

asio::awaitable<void> watchPeer(connection& c, requestContext& ctx, peerWatch& w) {
  while (!w.stop && c.buf.size() < maxWatchBuffer) {
    // Small pieces: thousands of waiting requests each hold one of these.
    auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(watchReadSize), tupleAwaitable);
    if (w.stop) {
      if (!ec) c.buf.commit(n);
      break;
    }
    if (ec) {
      w.peerGone = true;
      ctx.cancel();
      break;
    }
    c.buf.commit(n);
  }
  w.running = false;
  w.done.cancel();
}

struct bodyState {
  bool readStarted = false;
  bool mustClose = false;  // framing broke or the body was refused: no reuse
};

// What is left of an unread body may already be buffered (a chunked body's last chunk, a small
// body nobody asked for): skipping it without reading the socket keeps the connection usable.
void skipBufferedBody(connection& c, requestParser& p) {
  p.discardBody = true;
  while (!p.is_done() && c.buf.size() != 0) {
    beast::error_code ec;
    const std::size_t used = p.put(c.buf.data(), ec);
    c.buf.consume(used);
    if (ec || used == 0) break;
  }
}

asio::awaitable<readResult> readTicketBody(connection& c, requestParser& p, bodyState& st,
                                           derodizEequest& out) {
  readResult r;
  if (st.readStarted) {
    r.fault = readFault::syntax;
    r.message = "http: invalid Read on closed Body";
    co_return r;
  }
  st.readStarted = true;
  if (p.expectContinue && p.version >= 11 && !p.is_done()) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(cont), tupleAwaitable);
    (void)n;
    if (ec) {
      st.mustClose = true;
      r.fault = readFault::truncated;
      r.message = "unexpected EOF";
      co_return r;
    }
  }
  // One byte beyond the limit tells a body that is too large from one that is exactly full.
  p.bodyLimit = maxBodyBytes + 1;
  if (auto len = p.content_length(); len && *len > 0) {
    p.bodyCap = static_cast<std::size_t>(std::min<std::uint64_t>(*len, p.bodyLimit));
    p.body.reset(new char[p.bodyCap]);
  }
  firstValueScanner scanner;
  std::optional<std::size_t> end;
  std::size_t scanned = 0;
  while (!p.is_done() && p.bodySize < p.bodyLimit) {
    auto [ec, n] = co_await http::async_read_some(c.sock, c.buf, p, tupleAwaitable);
    (void)n;
    if (ec) {
      st.mustClose = true;
      r.fault = readFault::truncated;
      r.message = (ec == http::error::partial_message || ec == asio::error::eof ||
                   ec == http::error::end_of_stream)
                      ? "unexpected EOF"
                      : ec.message();
      co_return r;
    }
    if (p.bodySize > scanned) {
      end = scanner.feed(std::string_view(p.body.get() + scanned, p.bodySize - scanned));
      scanned = p.bodySize;
      if (end) break;
    }
  }
  // All gathered bytes go to the reader, which stops at the end of the first value: a scalar's
  // end is only known from the byte after it.
  r = readFirst(std::string_view(p.body.get(), std::min(p.bodySize, maxBodyBytes)), out);
  if (p.bodySize > maxBodyBytes && r.fault == readFault::truncated) {
    r.message = std::string(bodyTooLarge);
    st.mustClose = true;
  }
  if (end) skipBufferedBody(c, p);
  p.body.reset();
  co_return r;
}

void routerReply(reply& w, const routeDecision& d, std::string_view method) {
  using outcome = routeDecision::outcome;
  switch (d.kind) {
    case outcome::notFound:
      writeRouterText(w, 404, "404 page not found\n");
      break;
    case outcome::methodNotAllowed:
      writeRouterText(w, 405, "Method Not Allowed\n");
      w.headers.emplace_back("Allow", d.allow);
      break;
    case outcome::redirect:
      w.status = 301;
      w.headers.emplace_back("Location", d.location);
      if (method == "GET" || method == "HEAD") {
        w.contentType = "text/html; charset=utf-8";
        w.body = "<a href=\"";
        for (char ch : d.location) {
          switch (ch) {
            case '&': w.body += "&amp;"; break;
            case '<': w.body += "&lt;"; break;
            case '>': w.body += "&gt;"; break;
            case '"': w.body += "&#34;"; break;
            case '\'': w.body += "&#39;"; break;
            default: w.body.push_back(ch);
          }
        }
        w.body += "\">Moved Permanently</a>.\n\n";
      }
      break;
    case outcome::handle:
      break;
  }
}

// Serves one request whose first bytes are in c.buf; true when the connection may go on. Its
// frame holds all per-request state, so an idle connection keeps only the loop below.
asio::awaitable<bool> serveOne(connection& c, const routeTable& routes,
                               const sessionSettings& settings) {
  loopState& loop = c.loop;
  boost::system::error_code ignored;
  std::string head;
  requestParser p;
  p.header_limit(static_cast<std::uint32_t>(settings.headerLimit));
  p.body_limit(boost::none);
  {
    auto [ec, n] = co_await http::async_read_header(c.sock, c.buf, p, tupleAwaitable);
    (void)n;
    if (ec) {
      reply w;
      if (ec == http::error::header_limit) {
        writeRouterText(w, 431, "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::header_limit).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        writeRouterText(w, 400, "400 Bad Request");
      } else {
        co_return false;  // the peer left or the deadline passed: nothing to answer
      }
      serializeHead(head, w, true);
      co_await asio::async_write(c.sock, std::array{asio::buffer(head), asio::buffer(w.body)},
                                 tupleAwaitable);
      co_return false;
    }
  }
  c.slot.state = connectionSlot::phase::busy;
  const std::string_view method = p.method;
  const std::string_view target = p.target;
  reply w;
  peerWatch watch(loop.io());
  bodyState st;
  const routeDecision d = routeRequest(method, target);
  if (d.kind != routeDecision::outcome::handle) {
    routerReply(w, d, method);
  } else {
    requestContext ctx(loop.io());
    incoming in{method, target, p.authorization, ctx,
                [&](derodizEequest& out) -> asio::awaitable<readResult> {
                  auto r = co_await readTicketBody(c, p, st, out);
                  if (!r && settings.watchPeers && !st.mustClose) {
                    watch.running = true;
                    asio::co_spawn(loop.io(), watchPeer(c, ctx, watch), asio::detached);
                  }
                  co_return r;
                }};
    co_await routes.find(d.route)(in, w);
    if (watch.running) {
      watch.stop = true;
      c.sock.cancel(ignored);
      co_await watch.done.async_wait(tupleAwaitable);
    }
    if (watch.peerGone) co_return false;
  }
  if (!st.readStarted && !p.is_done()) skipBufferedBody(c, p);
  const bool close = w.close || !p.keep_alive() || !p.is_done() || st.mustClose ||
                     loop.drain().draining.load(std::memory_order_relaxed);
  serializeHead(head, w, close, p.version == 10);
  boost::system::error_code ec;
  if (method == "HEAD") {
    std::tie(ec, std::ignore) = co_await asio::async_write(c.sock, asio::buffer(head), tupleAwaitable);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        c.sock, std::array{asio::buffer(head), asio::buffer(w.body)}, tupleAwaitable);
  }
  co_return !ec && !close;
}

}  // namespace

asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                 const sessionSettings& settings, tcp::socket socket) {
  connection c(std::move(socket), loop);
  boost::system::error_code ignored;
  c.sock.set_option(tcp::no_delay(true), ignored);
  for (;;) {
    if (loop.drain().draining.load(std::memory_order_relaxed)) co_return;
    c.slot.state = connectionSlot::phase::idle;
    c.slot.deadline = std::chrono::steady_clock::now() + settings.headerTimeout;
    if (c.buf.size() == 0) {
      // Reading rather than waiting for readability spares the reactor an epoll_ctl per request.
      auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(idleReadSize), tupleAwaitable);
      if (ec) co_return;
      c.buf.commit(n);
    }
    c.slot.state = connectionSlot::phase::header;
    if (!co_await serveOne(c, routes, settings)) co_return;
    // A large request's buffer is given back before the connection idles; a small one stays so
    // a busy connection does not allocate per request.
    if (c.buf.size() == 0 && c.buf.capacity() > keptBufferSize) c.buf.shrink_to_fit();
  }
}

}  // namespace zedored

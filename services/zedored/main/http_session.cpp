/*
 * Serves one accepted connection until it closes: reads a request head, routes it, lets the
 * handler pull the body on demand, writes the reply and starts over while the connection may be
 * kept. The session, the body reader and the peer watch share one socket and one read buffer, so
 * they must take turns reading. The watch starts after the body has been read and has to end
 * before the session goes on. A framing error or an unread rest of a body costs the connection.
 */
#include "main/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <charconv>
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

// The Date header changes once a second; each loop thread keeps its own copy.
std::string_view httpDate() {
  // Zero makes each thread's first call format the text. The returned view points into the
  // thread's buffer, which a call in a later second overwrites.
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
  // The largest 64-bit value has 20 digits, so 24 bytes suffice and the error code can be ignored.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

void serializeHead(std::string& head, const reply& r, bool close) {
  head.clear();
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
  if (close) head.append("Connection: close\r\n");
  head.append("\r\n");
}

using requestParser = http::request_parser<http::buffer_body>;

// The slot registered with the loop points at the socket member, so a connection must stay at one
// address; it can be neither copied nor moved.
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

// Works on references into the session's frame, so that frame has to outlast it. It also ends by
// itself once 1 MiB is buffered, after which a leaving peer is no longer noticed here. A read of
// up to 16 KiB may carry the buffer slightly past that limit.
asio::awaitable<void> watchPeer(connection& c, requestContext& ctx, peerWatch& w) {
  while (!w.stop && c.buf.size() < maxWatchBuffer) {
    auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(16 * 1024), tupleAwaitable);
    // Tested before the error, because the session's own cancel ends the read with an error too
    // and must not pass for a peer that left. Bytes that still arrived are kept for the next
    // request.
    if (w.stop) {
      if (!ec) c.buf.commit(n);
      break;
    }
    // End of file counts as well: a client that merely shuts down its sending side is treated as
    // gone.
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
  bool expectContinue = false;
  bool readStarted = false;
  bool readError = false;  // the body's framing broke: the connection cannot be reused
};

asio::awaitable<readResult> readTicketBody(connection& c, requestParser& p, bodyState& st,
                                           derodizEequest& out) {
  readResult r;
  if (st.readStarted) {
    r.fault = readFault::syntax;
    r.message = "http: invalid Read on closed Body";
    co_return r;
  }
  st.readStarted = true;
  // The go-ahead waits until the handler asks for the body, so a handler that answers without
  // reading does not invite the upload. A body already complete needs none.
  if (st.expectContinue && !p.is_done()) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(cont), tupleAwaitable);
    (void)n;
    if (ec) {
      st.readError = true;
      r.fault = readFault::truncated;
      r.message = "unexpected EOF";
      co_return r;
    }
  }
  // One byte beyond the limit tells a body that is too large from one that is exactly full.
  constexpr std::size_t hardCap = maxBodyBytes + 1;
  std::size_t cap = 16 * 1024;
  // A declared length sizes the block at once, but a huge claim reserves no more than the cap.
  // Without one, as in a chunked body, the block starts at 16 KiB and doubles.
  if (auto len = p.content_length()) cap = static_cast<std::size_t>(std::min<std::uint64_t>(*len, hardCap));
  if (cap == 0) cap = 1;
  std::unique_ptr<char[]> data(new char[cap]);
  std::size_t len = 0;
  firstValueScanner scanner;
  std::optional<std::size_t> end;
  while (!p.is_done() && len < hardCap) {
    if (len == cap) {
      const std::size_t bigger = std::min(cap * 2, hardCap);
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::memcpy(grown.get(), data.get(), len);
      data = std::move(grown);
      cap = bigger;
    }
    // Beast moves data and size along as it writes, so the size left tells how much is filled:
    // with cap 16384 and 12000 left, now is 4384.
    auto& body = p.get().body();
    body.data = data.get() + len;
    body.size = cap - len;
    body.more = true;
    auto [ec, n] = co_await http::async_read_some(c.sock, c.buf, p, tupleAwaitable);
    (void)n;
    // This code says that the block is full, not that reading failed; the next round grows it or
    // stops at the cap.
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t now = cap - body.size;
    if (ec) {
      st.readError = true;
      r.fault = readFault::truncated;
      r.message = (ec == http::error::partial_message || ec == asio::error::eof ||
                   ec == http::error::end_of_stream)
                      ? "unexpected EOF"
                      : ec.message();
      co_return r;
    }
    if (now > len) {
      end = scanner.feed(std::string_view(data.get() + len, now - len));
      len = now;
      // The value is complete, so any rest of the body stays unread; the parser is then not done
      // and the session closes after replying.
      if (end) break;
    }
  }
  const std::size_t usable = std::min(len, maxBodyBytes);
  const std::string_view text(data.get(), end ? *end : usable);
  r = readFirst(text, out);
  // A value cut off by the cap is reported as too large, not as truncated. Here the body was not
  // read to its end; the second case is a body that ended exactly one byte beyond the limit.
  if (!end && !p.is_done() && r.fault == readFault::truncated) {
    r.message = std::string(bodyTooLarge);
  } else if (!end && len > maxBodyBytes && r.fault == readFault::truncated) {
    r.message = std::string(bodyTooLarge);
  }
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
      // Other methods get the bare redirect. The link escapes characters that could end the
      // attribute or start an entity.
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

}  // namespace

asio::awaitable<void> runSession(loopState& loop, const routeTable& routes,
                                 const sessionSettings& settings, tcp::socket socket) {
  connection c(std::move(socket), loop);
  boost::system::error_code ignored;
  c.sock.set_option(tcp::no_delay(true), ignored);
  std::string head;
  for (;;) {
    if (loop.drain().draining.load(std::memory_order_relaxed)) co_return;
    c.slot.state = connectionSlot::phase::idle;
    // Set once per round and not moved when the phase becomes header, so the idle wait and the
    // reading of the head share one allowance.
    c.slot.deadline = std::chrono::steady_clock::now() + settings.headerTimeout;
    // Pipelined bytes already buffered would not make the socket readable again, so waiting could
    // hang. Waiting for readiness rather than reading spares an idle connection its buffer.
    if (c.buf.size() == 0) {
      auto [ec] = co_await c.sock.async_wait(tcp::socket::wait_read, tupleAwaitable);
      if (ec) co_return;
    }
    c.slot.state = connectionSlot::phase::header;
    std::optional<requestParser> p;
    p.emplace();
    p->header_limit(static_cast<std::uint32_t>(settings.headerLimit));
    // readTicketBody applies its own cap; Beast's default limit would fail a large body with a
    // parser error first.
    p->body_limit(boost::none);
    {
      auto [ec, n] = co_await http::async_read_header(c.sock, c.buf, *p, tupleAwaitable);
      (void)n;
      // A head the parser rejects gets a last answer, a lost peer or failed socket none. The
      // session ends either way, since the next request's start is unknown.
      if (ec) {
        if (ec == http::error::header_limit) {
          reply w;
          writeRouterText(w, 431, "431 Request Header Fields Too Large");
          serializeHead(head, w, true);
          co_await asio::async_write(
              c.sock, std::array{asio::buffer(head), asio::buffer(w.body)}, tupleAwaitable);
        } else if (ec.category() == beast::http::make_error_code(http::error::header_limit).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          reply w;
          writeRouterText(w, 400, "400 Bad Request");
          serializeHead(head, w, true);
          co_await asio::async_write(
              c.sock, std::array{asio::buffer(head), asio::buffer(w.body)}, tupleAwaitable);
        }
        co_return;
      }
    }
    c.slot.state = connectionSlot::phase::busy;
    auto& msg = p->get();
    const std::string_view method(msg.method_string().data(), msg.method_string().size());
    const std::string_view target(msg.target().data(), msg.target().size());
    const bool headRequest = method == "HEAD";
    reply w;
    peerWatch watch(loop.io());
    bodyState st;
    {
      const auto expect = msg[http::field::expect];
      st.expectContinue = msg.version() >= 11 && beast::iequals(expect, "100-continue");
    }
    const routeDecision d = routeRequest(method, target);
    if (d.kind != routeDecision::outcome::handle) {
      routerReply(w, d, method);
    } else {
      requestContext ctx(loop.io());
      const auto authz = msg[http::field::authorization];
      incoming in{method, target, std::string_view(authz.data(), authz.size()), ctx,
                  [&](derodizEequest& out) -> asio::awaitable<readResult> {
                    auto r = co_await readTicketBody(c, *p, st, out);
                    // The watch reads from the same socket as the body reader, so it starts only
                    // once that is through. The flag is set before the spawn because the watch
                    // clears it itself at its end.
                    if (!r && settings.watchPeers && !st.readError) {
                      watch.running = true;
                      asio::co_spawn(loop.io(), watchPeer(c, ctx, watch), asio::detached);
                    }
                    co_return r;
                  }};
      co_await routes.find(d.route)(in, w);
      if (watch.running) {
        // Without the cancel the watch would sit in its read until the peer sent something.
        // Waiting on the timer keeps ctx in place until the watch has ended.
        watch.stop = true;
        c.sock.cancel(ignored);
        co_await watch.done.async_wait(tupleAwaitable);
      }
      if (watch.peerGone) co_return;
    }
    // An unread rest of a body would be parsed as the next request, so an unfinished parser forces
    // a close. Draining is looked at again because it may have begun while the handler ran.
    const bool close = w.close || !msg.keep_alive() || !p->is_done() || st.readError ||
                       loop.drain().draining.load(std::memory_order_relaxed);
    serializeHead(head, w, close);
    boost::system::error_code ec;
    if (headRequest) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(c.sock, asio::buffer(head), tupleAwaitable);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          c.sock, std::array{asio::buffer(head), asio::buffer(w.body)}, tupleAwaitable);
    }
    if (ec || close) co_return;
    // Give back what this request needed before the connection idles.
    p.reset();
    if (c.buf.size() == 0) c.buf.shrink_to_fit();
    // Clearing a string keeps its capacity; the swap with an empty one frees it.
    if (head.capacity() > 1024) std::string().swap(head);
  }
}

}  // namespace zedored

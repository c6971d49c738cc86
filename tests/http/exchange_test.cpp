// The exchange's decisions without a socket: each request's bytes, whatever the split they arrive
// in, lead to the status, the framing and the route the session then only carries out.
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "base/texts.hpp"
#include "support/grind.hpp"

namespace zedored {
namespace {

namespace http = boost::beast::http;
using kind = headDecision::kind;

handler unused() {
  return [](const request&, requestBody, requestContext&) -> boost::asio::awaitable<reply> {
    ADD_FAILURE() << "no handler runs in a decision";
    co_return reply{};
  };
}

const routeTable& routes() {
  static const routeTable table({
      {"/healthz", {"GET", "HEAD"}, false, bodyPolicy::none, unused()},
      {"/v1/atomize", {"POST"}, true, bodyPolicy::firstJSONValue, unused(), true},
  });
  return table;
}

// What else is true of the exchange besides its bytes.
enum class besides {
  nothing,
  peerCloses,  // the peer ends the stream after the bytes
  bodyFailed,  // the handler's body could not be read
  draining,    // the server shuts down
};

struct row {
  const char* name;
  std::string bytes;
  kind want;
  unsigned status = 0;  // of the exchange's own reply; 0 when the handler answers
  bool close = false;
  bool headOnly = false;
  bool keepAlive10 = false;
  besides also = besides::nothing;
  std::string header = {};  // "Name: value" the reply carries
  // A head past the limit is refused once the limit is reached, with as much of it parsed as
  // Beast had taken by then.
  bool lineDependsOnReads = false;
};

struct outcome {
  kind what = kind::silent;
  unsigned status = 0;
  replyFraming framing;
  std::string headers;
  std::size_t routeSlot = unmatchedRoute;
  // What the request line and the reply's id take of the head: method, path, id, head bytes.
  std::string line;
};

// The head as the pieces bring it, then the exchange's decision, and the body read as the route
// asks or skipped as far as it came.
outcome decide(const row& r, const std::vector<std::string_view>& pieces) {
  requestIntake in(256);
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  ec = http::error::need_more;
  std::size_t headBytes = 0;
  for (const auto piece : pieces) {
    buf.commit(boost::asio::buffer_copy(buf.prepare(piece.size()), boost::asio::buffer(piece)));
    // Bytes after the head are buffered by the time it is decided, as the rows' bytes all came.
    if (ec == http::error::need_more) headBytes += in.feed(buf, ec);
  }
  if (ec == http::error::need_more && r.also == besides::peerCloses) in.feedEof(ec);
  EXPECT_NE(ec, http::error::need_more) << r.name << ": the head never completed";
  headDecision d = decideHead(in.parser().head(), ec, routes(), "t0k");
  if (d.what == kind::handled && d.target->body == bodyPolicy::firstJSONValue) {
    in.readBody(64);
    in.feed(buf, ec);
    (void)in.takeBody(buf);
  } else if (d.what != kind::refused) {
    in.skipBuffered(buf);
  }
  const bool own = d.what == kind::refused || d.what == kind::answered;
  const requestHead& h = in.parser().head();
  outcome o{
      d.what,
      own ? d.w.status : 0u,
      {},
      {},
      d.routeSlot,
      h.method + " " + h.target + " id=" + h.requestIdField + " in=" + std::to_string(headBytes)};
  if (d.what != kind::silent)
    o.framing =
        frameReply(d, in.parser(), r.also == besides::bodyFailed, r.also == besides::draining);
  for (const auto& [name, value] : d.w.headers)
    o.headers += std::string(name) + ": " + value + "\n";
  return o;
}

TEST(Exchange, StatusAndFramingOfEveryHead) {
  const std::string h = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string atomize = "POST /v1/atomize HTTP/1.1\r\nHost: x\r\n";
  const std::string authorized = atomize + "Authorization: Bearer t0k\r\n";
  const row rows[] = {
      {"health check", h + "\r\n", kind::handled},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", kind::handled, 0, false, true},
      {"HTTP/1.0 needs no Host, closes", "GET /healthz HTTP/1.0\r\n\r\n", kind::handled, 0, true},
      {"HTTP/1.0 keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       kind::handled, 0, false, false, true},
      {"Connection: close", h + "Connection: close\r\n\r\n", kind::handled, 0, true},
      {"draining", h + "\r\n", kind::handled, 0, true, false, false, besides::draining},
      {"planning route", authorized + "Content-Length: 2\r\n\r\n{}", kind::handled},
      {"body refused on its way in", authorized + "Content-Length: 2\r\n\r\n{}", kind::handled, 0,
       true, false, false, besides::bodyFailed},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", kind::refused, 400, true},
      {"no Host, HEAD", "HEAD /healthz HTTP/1.1\r\n\r\n", kind::refused, 400, true, true},
      {"two Host lines", h + "Host: x\r\n\r\n", kind::refused, 400, true},
      {"two Host lines, HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
       kind::refused, 400, true},
      {"Host not a host, HEAD", "HEAD /healthz HTTP/1.1\r\nHost: a b\r\n\r\n", kind::refused, 400,
       true, true},
      {"empty lines first", "\r\n\n\r\n" + h + "\r\n", kind::handled},
      {"too many empty lines first", std::string(5, '\n') + h + "\r\n", kind::refused, 400, true},
      {"head too large", h + "X-Big: " + std::string(300, 'a') + "\r\n\r\n", kind::refused, 431,
       true, false, false, besides::nothing, "", true},
      {"coding not applied", atomize + "Transfer-Encoding: gzip, chunked\r\n\r\n", kind::refused,
       501, true},
      {"faulty codings", atomize + "Transfer-Encoding: chunked, chunked\r\n\r\n", kind::refused,
       400, true},
      {"malformed request line", "HELLO\r\n\r\n", kind::refused, 400, true},
      {"malformed HEAD keeps its body", "HEAD /healthz HTTP/1.1\r\nHost x\r\n\r\n", kind::refused,
       400, true},
      {"bare LFs", "GET /healthz HTTP/1.1\nHost: x\n\n", kind::refused, 400, true},
      {"bare LF after fields", "GET /healthz HTTP/1.1\r\nX-Request-Id: r1\r\nHost: x\n\n",
       kind::refused, 400, true},
      {"bare LF ends the head", h + "\n", kind::refused, 400, true},
      {"bare LF is the last byte", "GET /healthz HTTP/1.1\n", kind::refused, 400, true, false,
       false, besides::peerCloses},
      {"bare LF in the version", "GET /healthz HTTP\n", kind::refused, 400, true, false, false,
       besides::peerCloses},
      {"bare LFs in the body only", authorized + "Content-Length: 4\r\n\r\n{\n}\n", kind::handled},
      {"head cut short", "GET /healthz HTTP/1.1\r\nHo", kind::silent, 0, false, false, false,
       besides::peerCloses},
      {"nothing sent", "", kind::silent, 0, false, false, false, besides::peerCloses},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", kind::answered, 404},
      {"unknown path, body buffered",
       "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", kind::answered, 404},
      {"unknown path, body still coming",
       "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc", kind::answered, 404, true},
      {"method not allowed", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       kind::answered, 405, false, false, false, besides::nothing, "Allow: GET, HEAD"},
      {"method not allowed, HEAD", "HEAD /v1/atomize HTTP/1.1\r\nHost: x\r\n\r\n", kind::answered,
       405, false, true, false, besides::nothing, "Allow: POST"},
      {"unclean path", "GET /a/..//healthz?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", kind::answered, 301,
       false, false, false, besides::nothing, "Location: /healthz?q=1"},
      {"absolute form", "GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", kind::handled},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", kind::answered, 400, true},
      {"authority form", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", kind::answered, 400,
       true},
      {"no token", atomize + "Content-Length: 2\r\n\r\n{}", kind::answered, 401, false, false,
       false, besides::nothing, "WWW-Authenticate: Bearer"},
      {"wrong token", atomize + "Authorization: Bearer t0\r\nContent-Length: 2\r\n\r\n{}",
       kind::answered, 401},
      {"token, body still coming", atomize + "Content-Length: 9\r\n\r\n{}", kind::answered, 401,
       true},
  };
  for (const auto& r : rows) {
    const outcome whole = decide(r, {r.bytes});
    testsupport::grind(r.bytes, [&](const std::vector<std::string_view>& pieces) {
      const outcome o = decide(r, pieces);
      EXPECT_EQ(o.what, r.want) << r.name;
      EXPECT_EQ(o.status, r.status) << r.name;
      if (r.want == kind::silent) return;
      if (!r.lineDependsOnReads) {
        EXPECT_EQ(o.line, whole.line) << r.name;
      }
      EXPECT_EQ(o.framing.close, r.close) << r.name;
      EXPECT_EQ(o.framing.headOnly, r.headOnly) << r.name;
      EXPECT_EQ(o.framing.keepAlive10, r.keepAlive10) << r.name;
      if (!r.header.empty()) {
        EXPECT_NE(o.headers.find(r.header + "\n"), std::string::npos)
            << r.name << ": " << o.headers;
      }
    });
  }
}

// What an idle connection may hold and still wait for its next request: a few empty lines.
TEST(Exchange, EmptyLinesAloneAreNoRequestYet) {
  const struct {
    std::string bytes;
    bool none;
  } rows[] = {
      {"", true},
      {"\r\n", true},
      {"\n", true},
      {"\r", true},
      {"\r\n\n\r\n\n", true},
      {"\r\n\n\r\n\n\r", true},
      {"\r\n\n\r\n\n\n", false},
      {"G", false},
      {"\r\nG", false},
      {"\rX", false},
      {"\r\r", false},
      {" \r\n", false},
  };
  for (const auto& r : rows) {
    boost::beast::flat_buffer buf;
    buf.commit(boost::asio::buffer_copy(buf.prepare(r.bytes.size()), boost::asio::buffer(r.bytes)));
    EXPECT_EQ(requestIntake::noRequestYet(buf), r.none) << testing::PrintToString(r.bytes);
  }
}

// Counted by the row the router matched; redirects and heads that name no route share the last
// slot, and only the planning routes are timed.
TEST(Exchange, RouteSlotOfTheCounters) {
  const struct {
    std::string bytes;
    std::size_t slot;
    bool timed;
  } rows[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
      {"GET /v1/atomize HTTP/1.1\r\nHost: x\r\n\r\n", 1, true},
      {"POST /v1/atomize HTTP/1.1\r\nHost: x\r\n\r\n", 1, true},
      {"GET //healthz HTTP/1.1\r\nHost: x\r\n\r\n", unmatchedRoute, false},
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", unmatchedRoute, false},
      {"GET /healthz HTTP/1.1\r\n\r\n", unmatchedRoute, false},
  };
  for (const auto& r : rows) {
    requestIntake in(256);
    boost::beast::flat_buffer buf;
    buf.commit(boost::asio::buffer_copy(buf.prepare(r.bytes.size()), boost::asio::buffer(r.bytes)));
    boost::beast::error_code ec;
    in.feed(buf, ec);
    ASSERT_FALSE(ec) << r.bytes;
    const headDecision d = decideHead(in.parser().head(), ec, routes(), "");
    EXPECT_EQ(d.routeSlot, r.slot) << r.bytes;
    EXPECT_EQ(d.timed, r.timed) << r.bytes;
  }
}

// The body's failure as its handler reports it to the client.
TEST(Exchange, BodyReadFailures) {
  EXPECT_EQ(bodyReadFailure(boost::asio::error::operation_aborted), texts::bodyTimeout);
  for (const boost::beast::error_code ec : {boost::beast::error_code(http::error::partial_message),
                                            boost::beast::error_code(boost::asio::error::eof),
                                            boost::beast::error_code(http::error::end_of_stream)}) {
    EXPECT_EQ(bodyReadFailure(ec), texts::unexpectedEOF) << ec.message();
  }
  const boost::beast::error_code chunk = http::error::bad_chunk;
  EXPECT_EQ(bodyReadFailure(chunk), chunk.message());
}

}  // namespace
}  // namespace zedored

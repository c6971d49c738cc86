// The request parser and the body reader fed through the exchange's intake the way a socket may
// deliver the bytes: each request split into two reads at every byte offset must parse exactly as
// it does in one piece.
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/body_reader.hpp"
#include "http/exchange.hpp"
#include "support/grind.hpp"

namespace zedored {
namespace {

namespace http = boost::beast::http;
using testsupport::grind;

struct parsed {
  std::string method, target, authorization;
  int version = 0;
  bool expectContinue = false;
  bool done = false;
  std::string body;     // the first value the body reader gathered, or all it kept of it
  std::string failure;  // the body reader's refusal
  bool operator==(const parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const parsed& p) {
  return os << p.method << " " << p.target << " v" << p.version << " auth[" << p.authorization
            << "] continue=" << p.expectContinue << " done=" << p.done << " body[" << p.body
            << "] failure[" << p.failure << "]";
}

void append(boost::beast::flat_buffer& buf, std::string_view piece) {
  buf.commit(boost::asio::buffer_copy(buf.prepare(piece.size()), boost::asio::buffer(piece)));
}

// Each piece arrives as one read would deliver it; the route asks for the body as soon as the
// head is in, as the planning routes do.
parsed take(const std::vector<std::string_view>& pieces, std::size_t bodyLimit) {
  requestIntake in(1 << 20);
  boost::beast::flat_buffer buf;
  for (const auto piece : pieces) {
    append(buf, piece);
    boost::beast::error_code ec;
    in.feed(buf, ec);
    if (!ec && !in.readingBody()) {
      in.readBody(bodyLimit);
      in.feed(buf, ec);
    }
    EXPECT_TRUE(!ec || ec == http::error::need_more) << ec.message();
  }
  if (!in.readingBody()) return {};
  requestBody b = in.takeBody(buf);
  // How far past the value's end bytes were gathered depends on how they arrived; the value not.
  std::string_view kept = b.bytes();
  if (auto end = firstValueScanner().feed(kept)) kept = kept.substr(0, *end);
  const requestHead& h = in.parser().head();
  return {h.method,         h.target,              h.authorization,   h.version,
          h.expectContinue, in.parser().is_done(), std::string(kept), b.failure};
}

struct splitCase {
  const char* name;
  std::string bytes;
  std::size_t bodyLimit;
  parsed want;
  // A refused body is not read to its end: whether its rest was parsed depends on the reads.
  bool doneDependsOnReads = false;
};

TEST(RequestParser, EveryByteOffsetSplitsAlike) {
  const std::string ticket = R"({"title":"x"})";
  const splitCase cases[] = {
      {"head only",
       "GET /healthz?a=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0k\r\n"
       "Authorization: second\r\n\r\n",
       64,
       {"GET", "/healthz?a=1", "Bearer t0k", 11, false, true, "", ""}},
      {"declared length",
       "POST /v1/atomize HTTP/1.1\r\nContent-Length: 13\r\nExpect: 100-Continue\r\n\r\n" + ticket,
       64,
       {"POST", "/v1/atomize", "", 11, true, true, ticket, ""}},
      {"chunked, extensions and trailer",
       "POST /v1/extend HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;x=y\r\n{\"ti\r\n9\r\ntle\":\"x\"}\r\n0\r\nX-T: 1\r\n\r\n",
       64,
       {"POST", "/v1/extend", "", 11, false, true, ticket, ""}},
      {"value ends before the body does",
       "POST /v1/atomize HTTP/1.0\r\nContent-Length: 20\r\n\r\n" + ticket + " [[[[[[",
       64,
       {"POST", "/v1/atomize", "", 10, false, true, ticket, ""}},
      {"first value beyond the limit",
       "POST /v1/atomize HTTP/1.1\r\nContent-Length: 24\r\n\r\n{\"title\":\"abcdefghijkl\"}",
       16,
       {"POST", "/v1/atomize", "", 11, false, false, "{\"title\":\"abcdef", "http: request body too large"},
       true},
      {"malformed within the limit, more beyond it",
       "POST /v1/atomize HTTP/1.1\r\nContent-Length: 24\r\n\r\n{\"title\" \"abcdefghijkl\"}",
       16,
       {"POST", "/v1/atomize", "", 11, false, false, "{\"title\" \"abcdef", ""},
       true},
  };
  for (const auto& c : cases) {
    grind(c.bytes, [&](const std::vector<std::string_view>& pieces) {
      parsed got = take(pieces, c.bodyLimit);
      if (c.doneDependsOnReads) got.done = c.want.done;
      EXPECT_EQ(got, c.want) << c.name;
    });
  }
}

// Heads whose body framing cannot be trusted: refused at the head, whatever the split, so the
// session answers 400 (or 501 for a coding it does not apply) and closes instead of reading the
// body as the next request.
TEST(RequestParser, TransferEncodingMustBeExactlyOneChunked) {
  enum class verdict { accepted, faulty, unsupported };
  const struct {
    const char* codings;  // one Transfer-Encoding field per entry, "|" between them
    verdict want;
    const char* version = "1.1";
  } cases[] = {
      {"chunked", verdict::accepted},
      {" Chunked ", verdict::accepted},
      {"gzip, chunked", verdict::unsupported},
      {"gzip|chunked", verdict::unsupported},
      {"chunked, chunked", verdict::faulty},
      {"chunked|chunked", verdict::faulty},
      {"xchunked", verdict::faulty},
      {"gzip", verdict::faulty},
      {"chunked, identity", verdict::faulty},
      {"chunked|gzip", verdict::faulty},
      {"chunked,", verdict::faulty},
      {", chunked", verdict::faulty},
      {"chunked", verdict::faulty, "1.0"},
  };
  for (const auto& c : cases) {
    std::string head = std::string("POST /v1/atomize HTTP/") + c.version + "\r\nHost: x\r\n";
    std::string_view rest(c.codings);
    for (;;) {
      const auto bar = rest.find('|');
      head.append("Transfer-Encoding: ").append(rest.substr(0, bar)).append("\r\n");
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    head += "\r\n";
    grind(head + "3\r\n{}\n\r\n0\r\n\r\n", [&](const std::vector<std::string_view>& pieces) {
      requestIntake in(1 << 20);
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      for (const auto piece : pieces) {
        append(buf, piece);
        in.feed(buf, ec);
        if (ec != http::error::need_more) break;
      }
      if (c.want == verdict::accepted) {
        EXPECT_TRUE(in.parser().is_header_done()) << c.codings << ": " << ec.message();
      } else {
        EXPECT_EQ(ec, http::error::bad_transfer_encoding) << c.codings;
        EXPECT_EQ(in.parser().head().unsupportedCoding, c.want == verdict::unsupported)
            << c.codings;
      }
    });
  }
}

// A Host value is a host, as a URI's authority names one, and an optional port.
TEST(RequestParser, HostValues) {
  const struct {
    const char* value;
    bool valid;
  } cases[] = {
      {"x", true},
      {"", true},  // a target with no authority of its own
      {"example.com:8080", true},
      {"127.0.0.1", true},
      {"x:", true},
      {"a%2Fb", true},
      {"!$&'()*+,;=-._~", true},
      {"[::1]:80", true},
      {"[2001:db8::8:800:200c:417a]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[::ffff:192.0.2.1]", true},
      {"[::]", true},
      {"[v1.fe80::a+en1]", true},
      {"a b", false},
      {"a/b", false},
      {"x, y", false},
      {"x:80:80", false},
      {"x:8o", false},
      {"a%2", false},
      {"a%zz", false},
      {"u@x", false},
      {"x?", false},
      {"[::1", false},
      {"[::1]x", false},
      {"::1", false},
      {"[1:2:3:4:5:6:7]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1::2::3]", false},
      {"[1:::2]", false},
      {"[12345::]", false},
      {"[::1.2.3.256]", false},
      {"[::1.2.3.04]", false},
      {"[1.2.3.4::]", false},
      {"[v1.]", false},
      {"[vx.a]", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHostValue(c.value), c.valid) << c.value;
}

// Several tracestate fields are one list; a second traceparent is counted, so the session can
// refuse an ambiguous context.
TEST(RequestParser, TraceContextFields) {
  const std::string bytes =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nTraceParent: 00-a-b-01\r\ntracestate: a=1\r\n"
      "traceparent: 00-c-d-01\r\nTRACESTATE: b=2 \r\n\r\n";
  requestParser p(1 << 20);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(bytes), ec);
  ASSERT_TRUE(p.is_header_done()) << ec.message();
  EXPECT_EQ(p.head().traceparent, "00-a-b-01");
  EXPECT_EQ(p.head().traceparentFields, 2);
  EXPECT_EQ(p.head().tracestate, "a=1,b=2");
}

// A last chunk, then a lone CR in a read of its own: Beast's own checks must not end the
// process in any build; the message either completes or is refused.
TEST(RequestParser, LoneCarriageReturnAfterLastChunk) {
  const std::vector<std::string> pieces = {
      "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n",
      "\r", "\n"};
  requestIntake in(1 << 20);
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  for (const auto& piece : pieces) {
    append(buf, piece);
    in.feed(buf, ec);
    if (!ec && !in.readingBody()) {
      in.readBody(64);
      in.feed(buf, ec);
    }
    if (ec && ec != http::error::need_more) break;
  }
  EXPECT_TRUE(in.parser().is_done() || (ec && ec != http::error::need_more)) << ec.message();
}

TEST(BodyReader, EveryByteOffsetSplitsAlike) {
  // The first piece ends at every offset; the rest comes a byte at a time until the reader has
  // what it needs, as the session reads. needed: bytes it must have taken in by then.
  const struct {
    std::string body;
    std::size_t limit;
    bool ended;
    std::size_t needed;
    std::string failure;
  } cases[] = {
      {R"( {"a":[1,{"b":"}]\""}]} trailing)", 64, true, 23, ""},
      {R"("a \" string" x)", 64, true, 13, ""},
      {"123", 64, false, 3, ""},  // a number's end shows only in the byte after it
      {"123 ", 64, true, 4, ""},
      {"   ", 64, false, 3, ""},  // the reader says EOF
      {"{\"a\":1}", 7, true, 7, ""},  // exactly at the limit
      // One byte beyond the limit is kept to tell these apart from a body exactly full.
      {"{\"a\":12}", 7, true, 8, "http: request body too large"},
      {"{\"a\":123456}", 7, false, 8, "http: request body too large"},
      {"{\"a\" 123456}", 7, false, 8, ""},  // the reader reports the syntax error
      {std::string(9, ' '), 7, false, 8, "http: request body too large"},  // no value begun
      {" \t\r\n \t\r\n 1", 7, false, 8, "http: request body too large"},
  };
  for (const auto& c : cases) {
    grind(c.body, [&](const std::vector<std::string_view>& pieces) {
      firstValueBody b(c.limit);
      b.append(pieces[0]);
      const std::string_view rest = pieces.size() > 1 ? pieces[1] : std::string_view();
      for (std::size_t i = 0; i < rest.size() && !b.complete(); ++i) b.append(rest.substr(i, 1));
      EXPECT_EQ(b.ended(), c.ended) << c.body;
      const requestBody got = b.take();
      EXPECT_EQ(got.bytes(), std::string_view(c.body).substr(0, std::min(got.size, c.limit)))
          << c.body;
      EXPECT_GE(got.size, std::min(c.needed, c.limit)) << c.body;
      EXPECT_EQ(got.failure, c.failure) << c.body;
    });
  }
}

}  // namespace
}  // namespace zedored

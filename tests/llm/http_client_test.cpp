// The outbound client against raw HTTP/1.1 servers on loopback ports picked by the kernel.
#include "llm/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/raw_server.hpp"

namespace zedored {
namespace {

namespace asio = boost::asio;
using namespace std::literals;
using testsupport::rawReply;
using testsupport::rawServer;
using testsupport::receivedRequest;


// Runs the loop on this thread until done() holds, bounded so a hang fails instead of stalling.
template <class Pred>
bool runUntil(asio::io_context& loop, Pred done) {
  // The steady clock does not jump when the system time is set, so the limit stays 30 s.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // A context that runs out of handlers stops, and then run_one_for returns at once without
    // waiting. Restarting lets it take work that arrives later.
    if (loop.stopped()) loop.restart();
    // Waits in short slices so that the condition and the deadline are looked at again even when
    // no handler becomes ready.
    loop.run_one_for(100ms);
  }
  return done();
}

// The client works on this fixture's loop and the test thread runs it, so a test reads like plain
// blocking code although send is a coroutine.
class httpClientTest : public ::testing::Test {
 protected:
  // As the service builds them, from a config of these variables over the table's defaults.
  static httpSettings settings(std::vector<std::pair<std::string, std::string>> vars = {}) {
    vars.emplace_back("ZEDORED_PROVIDER_TIMEOUT", "60s");  // a variable given first wins
    return httpSettingsFrom(loadConfig(variables(std::move(vars))).value());
  }

  // Starts one send and runs the loop until it has finished. Without a context from the caller the
  // call gets its own, which nobody cancels.
  result<httpReply> call(httpClient& client, httpRequest req, requestContext* ctx = nullptr) {
    requestContext own(loop);
    requestContext& c = ctx ? *ctx : own;
    // Empty until send has returned, so it serves both as the result and as the sign that the loop
    // may stop.
    std::optional<result<httpReply>> out;
    // The coroutine uses the client, context, request and result by reference. They belong to this
    // frame, which waits in runUntil while the coroutine works on them.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> { out.emplace(co_await client.send(c, std::move(req))); },
        asio::detached);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The next line turns a hang into an error result.
    EXPECT_TRUE(runUntil(loop, [&] { return out.has_value(); })) << "send did not complete";
    if (!out) return error::transport("did not complete");
    return std::move(*out);
  }

  // The default body is 7 bytes long, which is the Content-Length a test below expects. The method
  // is left at its default, seen by the server as POST.
  static httpRequest post(std::string url, std::string body = "{\"q\":1}") {
    httpRequest r;
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t-1"}};
    r.credentialHeaders = {{"X-Api-Key", "secret"}};
    return r;
  }

  asio::io_context loop;
};

// Any status the server sends is a successful result, 500 and 429 included; errors are for calls
// that got no usable reply. The 404 case also covers an empty body.
TEST_F(httpClientTest, sendsRequestAndReturnsStatusAndBody) {
  struct {
    int status;
    std::string body;
  } cases[] = {{200, "{\"ok\":true}"}, {500, "upstream broke"}, {404, ""}, {429, "slow down"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    rawServer srv([&](const receivedRequest&) { return rawReply(c.status, c.body); });
    httpClient client({&loop}, settings());
    auto r = call(client, post(srv.url("/v1/messages?beta=1")));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);

    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& q = seen[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/v1/messages?beta=1");
    EXPECT_EQ(q.body, "{\"q\":1}");
    EXPECT_EQ(q.headers.at("content-length"), "7");
    EXPECT_EQ(q.headers.at("content-type"), "application/json");
    EXPECT_EQ(q.headers.at("x-trace"), "t-1");
    EXPECT_EQ(q.headers.at("x-api-key"), "secret");
    // No test header asks for this: the client itself offers gzip, and it must then decode such
    // replies.
    EXPECT_EQ(q.headers.at("accept-encoding"), "gzip");
    // The length of the body is known in advance, so it goes out with a Content-Length and not in
    // chunks.
    EXPECT_FALSE(q.has("transfer-encoding"));
  }
}

TEST_F(httpClientTest, redirectsKeepCredentialsOnlyAtTheOrigin) {
  // 307 to another port: same method and body, credential header dropped. The body is big
  // enough that curl would otherwise send "Expect: 100-continue" and stall for a second.
  // With remakeBody the body is let go of once the first hop sent it and made again for the
  // second: both hops still carry the same bytes.
  const std::string big(1'500'000, 'b');
  for (const bool remade : {false, true}) {
    SCOPED_TRACE(remade ? "body made again" : "body kept");
    // Created before the origin, whose handler needs its URL. Same host, but another port already
    // makes it a different origin.
    rawServer other([](const receivedRequest&) { return rawReply(200, "landed"); });
    rawServer origin([&](const receivedRequest&) {
      return rawReply(307, "", "Location: " + other.url("/landing") + "\r\n");
    });
    httpClient client({&loop}, settings());
    httpRequest req = post(origin.url("/start"), big);
    int remakes = 0;
    if (remade) {
      // Counts how often the client asks for the body again; each call returns a fresh copy.
      req.remakeBody = [&] {
        ++remakes;
        return big;
      };
    }
    auto r = call(client, std::move(req));
    ASSERT_TRUE(r.ok()) << r.err().text();
    // The first hop uses the body that came with the request, so two hops need just one remake.
    EXPECT_EQ(remakes, remade ? 1 : 0);
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].body, big);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
    auto seen = other.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/landing");
    EXPECT_EQ(seen[0].body, big);
    EXPECT_EQ(seen[0].headers.at("content-length"), std::to_string(big.size()));
    EXPECT_FALSE(seen[0].has("expect"));
    EXPECT_EQ(seen[0].headers.at("x-trace"), "t-1");
    EXPECT_FALSE(seen[0].has("x-api-key"));
  }
  // Same-origin 302 with a relative Location: GET without body or Content-Type, key kept.
  {
    rawServer origin([&](const receivedRequest& q) {
      if (q.target == "/a/b/start") return rawReply(302, "moved", "Location: ../next?q=1\r\n");
      return rawReply(200, "done");
    });
    httpClient client({&loop}, settings());
    auto r = call(client, post(origin.url("/a/b/start")));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 2u);
    // A 302 turns the POST into a GET, unlike the 307 above. The headers that describe the body
    // must go with it.
    EXPECT_EQ(seen[1].method, "GET");
    // Resolved against /a/b/start: the last segment falls away, ".." leaves /a/, and the result is
    // /a/next?q=1.
    EXPECT_EQ(seen[1].target, "/a/next?q=1");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].has("content-type"));
    EXPECT_FALSE(seen[1].has("content-length"));
    EXPECT_EQ(seen[1].headers.at("x-api-key"), "secret");
  }
}

// Both sides of the limit are tested on one server: a chain of ten must arrive, a chain of eleven
// must fail.
TEST_F(httpClientTest, followsAtMostTenRedirects) {
  // "/<chain length>/<hop>" redirects to the next hop until the chain ends.
  rawServer srv([](const receivedRequest& q) {
    int of = 0, hop = 0;
    // "/10/0" reads as a chain of 10 at hop 0. Hops 0 to 9 redirect and hop 10 answers, which is
    // ten redirects in eleven requests.
    std::sscanf(q.target.c_str(), "/%d/%d", &of, &hop);
    if (hop < of) {
      return rawReply(302, "",
                      "Location: /" + std::to_string(of) + "/" + std::to_string(hop + 1) + "\r\n");
    }
    return rawReply(200, "end");
  });
  httpClient client({&loop}, settings());

  auto ten = call(client, post(srv.url("/10/0")));
  ASSERT_TRUE(ten.ok()) << ten.err().text();
  EXPECT_EQ(ten->body, "end");

  // The first chain has already left its requests in the server's record, so only the difference
  // belongs to this one.
  const size_t before = srv.requests().size();
  auto eleven = call(client, post(srv.url("/11/0")));
  ASSERT_FALSE(eleven.ok());
  // The error names the URL that was reached last, /11/10, but the method of the original call,
  // although a 302 has made the later hops GET.
  EXPECT_EQ(eleven.err().text(), "Post \"" + srv.url("/11/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(srv.requests().size() - before, 11u);  // the 11th Location is never fetched
}

// A body over the limit is not an error: the caller gets exactly the first bytes up to the cap.
TEST_F(httpClientTest, capsBodyAndStopsTheTransferThere) {
  constexpr size_t cap = 1 << 20;
  std::string big;
  // Running numbers make the text differ along its length, so a lost, repeated or swapped chunk
  // would show in the comparison.
  for (size_t i = 0; big.size() < cap + 300'000; ++i) big += std::to_string(i) + ",";
  rawServer srv(
      [&](const receivedRequest& q) { return rawReply(200, q.target == "/big" ? big : "small"); });
  auto s = settings();
  s.maxBody = cap;
  httpClient client({&loop}, s);

  auto r = call(client, post(srv.url("/big")));
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->body.size(), cap);
  EXPECT_EQ(r->body, big.substr(0, cap));

  // The tail was not read: that connection is gone and the next call opens another.
  auto next = call(client, post(srv.url("/small")));
  ASSERT_TRUE(next.ok()) << next.err().text();
  EXPECT_EQ(next->body, "small");
  EXPECT_EQ(srv.connections(), 2);
}

TEST_F(httpClientTest, oversizedResponseHeaderIsNamedAsSuch) {
  // The header alone is more than 200 KiB. The status is 200 and the body fits, so nothing but the
  // header can fail this call.
  const std::string huge = "X-Huge: " + std::string(200 * 1024, 'h') + "\r\n";
  rawServer srv([&](const receivedRequest&) { return rawReply(200, "{}", huge); });
  httpClient client({&loop}, settings());
  auto r = call(client, post(srv.url("/h")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(), "Post \"" + srv.url("/h") + "\": server response header too large");
}

TEST_F(httpClientTest, silentTlsHandshakeEndsAfterItsTimeout) {
  // Accepts the connection and never answers the TLS client hello.
  rawServer srv([](const receivedRequest&) { return std::string(); });
  // The timeout for the whole call stays at 60 s, so an end after about one second can only come
  // from the handshake limit.
  httpClient client({&loop}, settings({{"ZEDORED_PROVIDER_TLS_TIMEOUT", "1s"}}));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/v1";
  auto r = call(client, post(url));
  ASSERT_FALSE(r.ok());
  // The measured time varies from run to run, so the comparison stops after "1.".
  EXPECT_EQ(r.err().text().rfind("Post \"" + url + "\": TLS handshake timeout after 1.", 0), 0u)
      << r.err().text();
}

TEST_F(httpClientTest, decodesGzipAndCapsDecodedBytes) {
  // gzip -9 of "0123456789abcdef" x 4096 (mtime 0); the run of 0xdd repeats one deflate code.
  const std::string blob =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc7\xc9\x01\xc0\x10\x00\x00"
      "\xb0\x95\x94\xba\xc6\x41\xd9\x7f\x84\x0e\x22\xf9\x25\x3c\x31\xbd\xb9\xd4"
      "\xd6\xc7\x5c\xdf\x3e\xc1"s +
      std::string(126, '\xdd') + "\xaf\xfc\x0f\x3c\xe2\xb8\x9c\x00\x00\x01\x00"s;
  // 16 x 4096 = 65'536 bytes once decoded.
  std::string plain;
  for (int i = 0; i < 4096; ++i) plain += "0123456789abcdef";
  rawServer srv(
      [&](const receivedRequest&) { return rawReply(200, blob, "Content-Encoding: gzip\r\n"); });

  // The first cap, 10 MiB, lets the whole text through; the second cuts it after 1000 bytes.
  for (size_t cap : {size_t{10} << 20, size_t{1000}}) {
    SCOPED_TRACE(cap);
    auto s = settings();
    s.maxBody = cap;
    httpClient client({&loop}, s);
    auto r = call(client, post(srv.url("/z")));
    ASSERT_TRUE(r.ok()) << r.err().text();
    // The compressed body has fewer than 200 bytes, so the cap of 1000 could not cut anything if
    // it counted bytes on the wire. A cap beyond the end makes substr return the whole text.
    EXPECT_EQ(r->body, plain.substr(0, cap));
  }
}

TEST_F(httpClientTest, rejectsBadUrlsWithoutSending) {
  rawServer srv([](const receivedRequest&) { return rawReply(200, "ok"); });
  httpClient client({&loop}, settings());
  const std::string port = std::to_string(srv.port());
  // No scheme, a scheme other than HTTP, an empty host, a raw space, a bare host and port, and
  // nothing at all. Where a port appears it is the live server's, so a request sent by mistake
  // would be recorded.
  for (const std::string& url :
       {"not a url"s, "ftp://127.0.0.1:" + port + "/", "http:///nohost"s,
        "http://127.0.0.1:" + port + "/a b", "127.0.0.1:" + port + "/x", ""s}) {
    SCOPED_TRACE(url);
    auto r = call(client, post(url));
    ASSERT_FALSE(r.ok());
    // These errors start with "parse" instead of the method, which tells a bad URL from a failed
    // transfer.
    EXPECT_EQ(r.err().text().rfind("parse \"" + url + "\": ", 0), 0u) << r.err().text();
  }
  // A good call afterwards is the only request the server ever saw.
  ASSERT_TRUE(call(client, post(srv.url("/ok"))).ok());
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ok");
}

TEST_F(httpClientTest, transportErrorsNameMethodAndUrl) {
  // An empty string from the handler means the server keeps the connection open and sends no
  // reply.
  rawServer hold([](const receivedRequest&) { return std::string(); });
  int closedPort;
  {
    rawServer gone([](const receivedRequest&) { return rawReply(200, ""); });
    // The server goes away at the end of this block, which leaves a port number that nobody
    // listens on.
    closedPort = gone.port();
  }
  struct {
    std::string method;
    std::string url;
    std::string prefix;
    // A part of the message that shows the cause. "onnect" leaves out the first letter so that
    // either case matches.
    std::string mentions;
  } cases[] = {
      {"POST", hold.url("/slow"), "Post \"" + hold.url("/slow") + "\": ",
       "waiting for the reply)"},
      {"GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "Get \"http://127.0.0.1:" + std::to_string(closedPort) + "/\": ", "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Short, because the held request ends only by this timeout. The refused connection fails
    // without needing it.
    httpClient client({&loop}, settings({{"ZEDORED_PROVIDER_TIMEOUT", "300ms"}}));
    auto req = post(c.url, c.method == "GET" ? "" : "x");
    req.method = c.method;
    auto r = call(client, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text().rfind(c.prefix, 0), 0u) << r.err().text();
    EXPECT_NE(r.err().text().find(c.mentions), std::string::npos) << r.err().text();
  }
}

TEST_F(httpClientTest, cancellationEndsTheCallAndClosesTheConnection) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  requestContext ctx(loop);
  // The server holds the request and cancels the context from the loop once it has it.
  rawServer srv([&](const receivedRequest&) {
    // Posting makes the cancel run as a handler on the loop, in turn with the waiting send,
    // instead of inside the server's handler.
    asio::post(loop, [&] { ctx.cancel(); });
    return std::string();
  });
  httpClient client({&loop}, settings());

  requestContext early(loop);
  // Cancelled before send is called: the call must notice this at the start and fail with the same
  // text as one cancelled midway.
  early.cancel();
  auto pre = call(client, post(srv.url("/early")), &early);
  ASSERT_FALSE(pre.ok());
  EXPECT_EQ(pre.err().text(), "Post \"" + srv.url("/early") + "\": context canceled");

  auto r = call(client, post(srv.url("/held")), &ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(), "Post \"" + srv.url("/held") + "\": context canceled");
  // Ending the coroutine is not enough. The connection must be closed as well, or the provider
  // would go on working on a reply nobody reads.
  EXPECT_TRUE(srv.waitHeldClosed(10s)) << "the server never saw the connection close";
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);  // the early one never went out
  EXPECT_EQ(seen[0].target, "/held");
}

TEST_F(httpClientTest, proxyComesOnlyFromSettings) {
  rawServer proxy([](const receivedRequest& q) { return rawReply(200, "via proxy " + q.target); });
  {
    httpClient client({&loop},
                      settings({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));
    // The .test domain is reserved and does not resolve publicly, so a reply can only come through
    // the proxy. The proxy sees the full URL as its target, not just the path.
    auto r = call(client, post("http://upstream.test/v1/x"));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->body, "via proxy http://upstream.test/v1/x");
  }
  // Variables curl would read by itself must not reroute a direct call.
  {
    rawServer direct([](const receivedRequest&) { return rawReply(200, "direct"); });
    const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
    // Set before the client is built and kept until the call is over, so a read at either moment
    // would be caught.
    for (const char* n : names) setenv(n, proxy.url("").c_str(), 1);
    httpClient client({&loop}, settings());
    auto r = call(client, post(direct.url("/d")));
    // Unset before the assertion: a failed ASSERT leaves the test at once, and the variables would
    // reach the tests that follow.
    for (const char* n : names) unsetenv(n);
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->body, "direct");
    // The one request is from the first half of the test; the direct call added none.
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

TEST_F(httpClientTest, manyConcurrentCallsOnOneLoop) {
  rawServer srv([](const receivedRequest& q) { return rawReply(200, q.body); });
  httpClient client({&loop}, settings());
  constexpr int n = 200;
  // Held by pointer, so a context stays where it is while the vector grows and the coroutines that
  // refer to it remain valid.
  std::vector<std::unique_ptr<requestContext>> ctxs;
  // Sized in full at the start, because each coroutine later writes to its own slot by index.
  std::vector<std::optional<result<httpReply>>> out(n);
  int done = 0;
  for (int i = 0; i < n; ++i) {
    ctxs.push_back(std::make_unique<requestContext>(loop));
    // The index is captured by value, since the loop has moved on by the time the coroutine runs.
    // The rest is by reference and outlives the wait below.
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          out[i].emplace(
              co_await client.send(*ctxs[i], post(srv.url("/echo"), "call " + std::to_string(i))));
          // A plain int is enough: the coroutines and the check in runUntil all run on this one
          // thread.
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(loop, [&] { return done == n; })) << done << " of " << n << " completed";
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(out[i]->ok()) << i << ": " << out[i]->err().text();
    EXPECT_EQ((*out[i])->status, 200);
    // Each call sent its own number and the server echoes it, so a reply handed to the wrong call
    // would show here.
    EXPECT_EQ((*out[i])->body, "call " + std::to_string(i));
  }
}

}  // namespace
}  // namespace zedored

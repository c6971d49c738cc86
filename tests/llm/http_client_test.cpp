// The outbound client against small HTTP/1.1 servers on loopback ports picked by the kernel.
#include "llm/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zedored {
namespace {

namespace asio = boost::asio;
using namespace std::literals;

struct received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

std::string reply(int status, std::string_view body, std::string_view extra = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra;
  r += "\r\n";
  r += body;
  return r;
}

// A keep-alive HTTP/1.1 server with a thread per connection. The handler returns the raw
// response; an empty one holds the request until the client closes the connection.
class testServer {
 public:
  using handler = std::function<std::string(const received&)>;

  explicit testServer(handler h) : handler_(std::move(h)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Listening before the constructor returns is the readiness signal: connects queue up.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~testServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<received> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits (bounded) until a held request's connection was closed by the client.
  bool waitHeldClosed(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return heldClosed_ > 0; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    auto fill = [&] {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return finish(fd);
      }
      received r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      r.method = line.substr(0, sp1);
      r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
        size_t next = head.find("\r\n", pos + 2);
        std::string h =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = h.find(':');
        std::string name = h.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : h.substr(v);
        pos = next;
      }
      size_t length = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (buf.size() < length) {
        if (!fill()) return finish(fd);
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      std::string out = handler_(r);
      if (out.empty()) {
        while (fill()) {
        }
        {
          std::lock_guard lock(mu_);
          ++heldClosed_;
        }
        cv_.notify_all();
        return finish(fd);
      }
      if (!sendAll(fd, out)) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<received> requests_;
  int connections_ = 0;
  int heldClosed_ = 0;
  bool stopping_ = false;
};

// Runs the loop on this thread until done() holds, bounded so a hang fails instead of stalling.
template <class Pred>
bool runUntil(asio::io_context& loop, Pred done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (loop.stopped()) loop.restart();
    loop.run_one_for(100ms);
  }
  return done();
}

class httpClientTest : public ::testing::Test {
 protected:
  // As the service builds them, from a config of these variables over the table's defaults.
  static httpSettings settings(std::vector<std::pair<std::string, std::string>> vars = {}) {
    vars.emplace_back("ZEDORED_PROVIDER_TIMEOUT", "60s");  // a variable given first wins
    return httpSettingsFrom(loadConfig(variables(std::move(vars))).value());
  }

  result<httpReply> call(httpClient& client, httpRequest req, requestContext* ctx = nullptr) {
    requestContext own(loop);
    requestContext& c = ctx ? *ctx : own;
    std::optional<result<httpReply>> out;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> { out.emplace(co_await client.send(c, std::move(req))); },
        asio::detached);
    EXPECT_TRUE(runUntil(loop, [&] { return out.has_value(); })) << "send did not complete";
    if (!out) return error::transport("did not complete");
    return std::move(*out);
  }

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

TEST_F(httpClientTest, sendsRequestAndReturnsStatusAndBody) {
  struct {
    int status;
    std::string body;
  } cases[] = {{200, "{\"ok\":true}"}, {500, "upstream broke"}, {404, ""}, {429, "slow down"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testServer srv([&](const received&) { return reply(c.status, c.body); });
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
    EXPECT_EQ(q.headers.at("accept-encoding"), "gzip");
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
    testServer other([](const received&) { return reply(200, "landed"); });
    testServer origin([&](const received&) {
      return reply(307, "", "Location: " + other.url("/landing") + "\r\n");
    });
    httpClient client({&loop}, settings());
    httpRequest req = post(origin.url("/start"), big);
    int remakes = 0;
    if (remade) {
      req.remakeBody = [&] {
        ++remakes;
        return big;
      };
    }
    auto r = call(client, std::move(req));
    ASSERT_TRUE(r.ok()) << r.err().text();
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
    testServer origin([&](const received& q) {
      if (q.target == "/a/b/start") return reply(302, "moved", "Location: ../next?q=1\r\n");
      return reply(200, "done");
    });
    httpClient client({&loop}, settings());
    auto r = call(client, post(origin.url("/a/b/start")));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/a/next?q=1");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].has("content-type"));
    EXPECT_FALSE(seen[1].has("content-length"));
    EXPECT_EQ(seen[1].headers.at("x-api-key"), "secret");
  }
}

TEST_F(httpClientTest, followsAtMostTenRedirects) {
  // "/<chain length>/<hop>" redirects to the next hop until the chain ends.
  testServer srv([](const received& q) {
    int of = 0, hop = 0;
    std::sscanf(q.target.c_str(), "/%d/%d", &of, &hop);
    if (hop < of) {
      return reply(302, "",
                   "Location: /" + std::to_string(of) + "/" + std::to_string(hop + 1) + "\r\n");
    }
    return reply(200, "end");
  });
  httpClient client({&loop}, settings());

  auto ten = call(client, post(srv.url("/10/0")));
  ASSERT_TRUE(ten.ok()) << ten.err().text();
  EXPECT_EQ(ten->body, "end");

  const size_t before = srv.requests().size();
  auto eleven = call(client, post(srv.url("/11/0")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.err().text(), "Post \"" + srv.url("/11/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(srv.requests().size() - before, 11u);  // the 11th Location is never fetched
}

TEST_F(httpClientTest, capsBodyAndStopsTheTransferThere) {
  constexpr size_t cap = 1 << 20;
  std::string big;
  for (size_t i = 0; big.size() < cap + 300'000; ++i) big += std::to_string(i) + ",";
  testServer srv([&](const received& q) { return reply(200, q.target == "/big" ? big : "small"); });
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
  const std::string huge = "X-Huge: " + std::string(200 * 1024, 'h') + "\r\n";
  testServer srv([&](const received&) { return reply(200, "{}", huge); });
  httpClient client({&loop}, settings());
  auto r = call(client, post(srv.url("/h")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(), "Post \"" + srv.url("/h") + "\": server response header too large");
}

TEST_F(httpClientTest, silentTlsHandshakeEndsAfterItsTimeout) {
  // Accepts the connection and never answers the TLS client hello.
  testServer srv([](const received&) { return std::string(); });
  httpClient client({&loop}, settings({{"ZEDORED_PROVIDER_TLS_TIMEOUT", "1s"}}));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/v1";
  auto r = call(client, post(url));
  ASSERT_FALSE(r.ok());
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
  std::string plain;
  for (int i = 0; i < 4096; ++i) plain += "0123456789abcdef";
  testServer srv([&](const received&) { return reply(200, blob, "Content-Encoding: gzip\r\n"); });

  for (size_t cap : {size_t{10} << 20, size_t{1000}}) {
    SCOPED_TRACE(cap);
    auto s = settings();
    s.maxBody = cap;
    httpClient client({&loop}, s);
    auto r = call(client, post(srv.url("/z")));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->body, plain.substr(0, cap));
  }
}

TEST_F(httpClientTest, rejectsBadUrlsWithoutSending) {
  testServer srv([](const received&) { return reply(200, "ok"); });
  httpClient client({&loop}, settings());
  const std::string port = std::to_string(srv.port());
  for (const std::string& url :
       {"not a url"s, "ftp://127.0.0.1:" + port + "/", "http:///nohost"s,
        "http://127.0.0.1:" + port + "/a b", "127.0.0.1:" + port + "/x", ""s}) {
    SCOPED_TRACE(url);
    auto r = call(client, post(url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text().rfind("parse \"" + url + "\": ", 0), 0u) << r.err().text();
  }
  // A good call afterwards is the only request the server ever saw.
  ASSERT_TRUE(call(client, post(srv.url("/ok"))).ok());
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ok");
}

TEST_F(httpClientTest, transportErrorsNameMethodAndUrl) {
  testServer hold([](const received&) { return std::string(); });
  int closedPort;
  {
    testServer gone([](const received&) { return reply(200, ""); });
    closedPort = gone.port();
  }
  struct {
    std::string method;
    std::string url;
    std::string prefix;
    std::string mentions;
  } cases[] = {
      {"POST", hold.url("/slow"), "Post \"" + hold.url("/slow") + "\": ",
       "waiting for the reply)"},
      {"GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "Get \"http://127.0.0.1:" + std::to_string(closedPort) + "/\": ", "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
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
  requestContext ctx(loop);
  // The server holds the request and cancels the context from the loop once it has it.
  testServer srv([&](const received&) {
    asio::post(loop, [&] { ctx.cancel(); });
    return std::string();
  });
  httpClient client({&loop}, settings());

  requestContext early(loop);
  early.cancel();
  auto pre = call(client, post(srv.url("/early")), &early);
  ASSERT_FALSE(pre.ok());
  EXPECT_EQ(pre.err().text(), "Post \"" + srv.url("/early") + "\": context canceled");

  auto r = call(client, post(srv.url("/held")), &ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(), "Post \"" + srv.url("/held") + "\": context canceled");
  EXPECT_TRUE(srv.waitHeldClosed(10s)) << "the server never saw the connection close";
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);  // the early one never went out
  EXPECT_EQ(seen[0].target, "/held");
}

TEST_F(httpClientTest, proxyComesOnlyFromSettings) {
  testServer proxy([](const received& q) { return reply(200, "via proxy " + q.target); });
  {
    httpClient client({&loop},
                      settings({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));
    auto r = call(client, post("http://upstream.test/v1/x"));
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->body, "via proxy http://upstream.test/v1/x");
  }
  // Variables curl would read by itself must not reroute a direct call.
  {
    testServer direct([](const received&) { return reply(200, "direct"); });
    const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* n : names) setenv(n, proxy.url("").c_str(), 1);
    httpClient client({&loop}, settings());
    auto r = call(client, post(direct.url("/d")));
    for (const char* n : names) unsetenv(n);
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->body, "direct");
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

TEST_F(httpClientTest, manyConcurrentCallsOnOneLoop) {
  testServer srv([](const received& q) { return reply(200, q.body); });
  httpClient client({&loop}, settings());
  constexpr int n = 200;
  std::vector<std::unique_ptr<requestContext>> ctxs;
  std::vector<std::optional<result<httpReply>>> out(n);
  int done = 0;
  for (int i = 0; i < n; ++i) {
    ctxs.push_back(std::make_unique<requestContext>(loop));
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          out[i].emplace(
              co_await client.send(*ctxs[i], post(srv.url("/echo"), "call " + std::to_string(i))));
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(loop, [&] { return done == n; })) << done << " of " << n << " completed";
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(out[i]->ok()) << i << ": " << out[i]->err().text();
    EXPECT_EQ((*out[i])->status, 200);
    EXPECT_EQ((*out[i])->body, "call " + std::to_string(i));
  }
}

}  // namespace
}  // namespace zedored

#pragma once
// The outbound HTTP client: libcurl's multi interface driven by each event loop's own sockets
// and timers, so no thread ever blocks on the provider.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/proxy.hpp"
#include "base/result.hpp"
#include "base/request_context.hpp"

namespace zedored {

struct httpHeader {
  std::string name;
  std::string value;
};

struct httpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<httpHeader> headers;            // sent on every hop
  std::vector<httpHeader> credentialHeaders;  // sent only to the origin (scheme, host, port) of url
  std::string body;
};

struct httpReply {
  int status = 0;
  std::string body;             // decoded bytes, cut at httpSettings::maxBody
  std::int64_t retryAfter = 0;  // the reply's Retry-After in seconds (a date: from now); 0: none
};

struct httpSettings {
  // The whole call, redirects included, wherever it waits: queued for a connection, connecting,
  // waiting for the reply.
  std::chrono::milliseconds timeout{110'000};
  // The TCP connect of one connection. Calls queued behind that connection share its outcome.
  std::chrono::milliseconds connectTimeout{30'000};
  // From TCP connected to TLS done on a new HTTPS connection.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::string caFile;  // trusted roots as one PEM bundle; empty: the system bundle
  std::string caDir;   // a hashed directory of further roots; empty: none
  // HTTP/2 streams put on one provider connection before another is opened, at most; fewer
  // when the server allows fewer.
  long streamsPerConnection = 100;
  std::size_t maxBody = 10 * 1024 * 1024;
  int maxRedirects = 10;
  proxySettings proxy;  // worked out once at start
};

class httpClient {
 public:
  // One multi handle per loop. Preconditions: the loops outlive the client, and each loop runs
  // on one thread only.
  httpClient(std::vector<boost::asio::io_context*> loops, httpSettings settings);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Sends req and returns the final reply after redirects. Must be awaited on ctx.loop()'s
  // thread. Transport failures, the timeout and cancellation of ctx come back as errors.
  boost::asio::awaitable<result<httpReply>> send(requestContext& ctx, httpRequest req);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace zedored

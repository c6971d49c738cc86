#pragma once
// The outbound HTTP client: libcurl's multi interface driven by each event loop's own sockets
// and timers, so no thread ever blocks on the provider.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/request_context.hpp"
#include "base/result.hpp"
#include "llm/proxy.hpp"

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
  // When set, the client lets go of body once a hop has sent it and makes it again with this for
  // a hop that sends it anew (a 307 or 308, a resend after the connection died), so calls
  // waiting for their reply hold no request body. Must give the same bytes every time.
  std::function<std::string()> remakeBody;
  // When set, the call ends by then even before its own ZEDORED_PROVIDER_TIMEOUT: the bound of
  // the request it serves.
  std::chrono::steady_clock::time_point notAfter{};
};

struct httpReply {
  int status = 0;
  std::string body;             // decoded bytes, cut at httpSettings::maxBody
  std::int64_t retryAfter = 0;  // the reply's Retry-After in seconds (a date: from now); 0: none
};

// Limits of the outbound client that no setting changes.
inline constexpr std::size_t replyBodyCap = 10 * 1024 * 1024;  // decoded bytes
inline constexpr int redirectLimit = 10;

// LLM_REPLY_BUDGET left empty: a quarter of the memory limit, the half that the calls in flight
// leave (defaultModelCallLimit) shared with the connections and the allocator; 256 MiB without a
// limit. Never less than one reply at its cap.
std::size_t defaultReplyBudget(std::optional<std::uint64_t> memoryLimit);

// Built from the configuration by httpSettingsFrom; each field says which row it comes from.
struct httpSettings {
  // ZEDORED_PROVIDER_TIMEOUT: the whole call, wherever it waits.
  std::chrono::milliseconds timeout{};
  std::chrono::milliseconds connectTimeout{};       // ZEDORED_PROVIDER_CONNECT_TIMEOUT
  std::chrono::milliseconds tlsHandshakeTimeout{};  // ZEDORED_PROVIDER_TLS_TIMEOUT
  std::string caFile;                               // SSL_CERT_FILE; empty: the system bundle
  std::string caDir;                                // SSL_CERT_DIR; empty: none
  long streamsPerConnection = 0;  // LLM_STREAMS_PER_CONNECTION; fewer when the server allows fewer
  std::size_t maxBody = 0;        // replyBodyCap
  int maxRedirects = 0;           // redirectLimit
  proxySettings proxy;            // HTTPS_PROXY, HTTP_PROXY, NO_PROXY
  // LLM_REPLY_BUDGET, else defaultReplyBudget of the cgroup's memory limit: the decoded bytes
  // of all replies held at once, in every loop together.
  std::size_t replyBudget = 0;
};

httpSettings httpSettingsFrom(const config& cfg);

// What a caller makes of a call's outcome, run in the send's own coroutine (sendAndRead): a caller
// that would await the send in a coroutine of its own spares that frame while the call waits.
class replyReader {
 public:
  virtual ~replyReader() = default;
  // When the call starts, and once it has ended.
  virtual void begin() = 0;
  virtual result<std::string> read(result<httpReply> outcome) = 0;
  // Right before read, when the call failed because its reply would have passed
  // httpSettings::replyBudget.
  virtual void overBudget() {}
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
  // As send, the awaitable yielding what reader makes of the outcome.
  boost::asio::awaitable<result<std::string>> sendAndRead(requestContext& ctx, httpRequest req,
                                                          std::unique_ptr<replyReader> reader);

  // httpSettings::replyBudget in effect.
  std::size_t replyBudget() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace zedored

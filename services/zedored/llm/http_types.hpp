#pragma once
// What the outbound HTTP client is given and gives back, and the settings it runs by: the request,
// its headers, the reply, and where each limit comes from. Apart from the client itself, so a
// dialect that only writes requests and the curl side that only carries them need nothing of it.
// The two functions are defined with the client (http_client.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "llm/proxy.hpp"

namespace zedored {

struct httpHeader {
  std::string name;
  std::string value;
};

// Makes a request's body again, for a hop that sends it anew after the body was let go of: a 307
// or 308, or a send again after the connection died (curl's own resends included). It is called
// from inside curl's callbacks (transfer.cpp: the hop's connection is up, or curl rewinds the
// body), on the call's loop and within an action of its multi, so it must give the same bytes
// every time (the request may be out in part already, its Content-Length said), do no I/O, never
// wait, and not call into the HTTP client. The provider client's writes the dialect's body again
// from the prompts, which the planner makes again from its held ticket (docs/design.md, "Inside
// the provider client").
class bodyMaker {
 public:
  bodyMaker() = default;
  // Set from a lambda, as a std::function is.
  template <class F, class = std::enable_if_t<!std::is_same_v<F, bodyMaker> &&
                                              std::is_invocable_r_v<std::string, F&>>>
  bodyMaker(F f) : make_(std::move(f)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return static_cast<bool>(make_); }
  std::string operator()() const { return make_(); }

 private:
  std::function<std::string()> make_;
};

struct httpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<httpHeader> headers;            // sent on every hop
  std::vector<httpHeader> credentialHeaders;  // sent only to the origin (scheme, host, port) of url
  std::string body;
  // When set, the client lets go of body once a hop has sent it, and makes it again with this for
  // a hop that sends it anew, so calls waiting for their reply hold no request body.
  bodyMaker remakeBody;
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

}  // namespace zedored

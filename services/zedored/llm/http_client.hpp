#pragma once
// The outbound HTTP client: libcurl's multi interface driven by each event loop's own sockets
// and timers, so no thread ever blocks on the provider.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/request_context.hpp"
#include "base/result.hpp"
#include "llm/http_types.hpp"

namespace zedored {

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

#pragma once
// The route table: what the session needs to know of an endpoint. A row declares its path, its
// methods, whether the bearer gate applies and how much of the body is read; its handler gets
// the request, the body and the request's context and returns the reply. The transport knows
// nothing else of the service.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/request_context.hpp"
#include "http/cors.hpp"
#include "http/reply.hpp"

namespace zedored {

struct request {
  std::string_view method;
  std::string_view target;  // as received
  std::string_view idempotencyKey;  // the first Idempotency-Key field
  int idempotencyKeyFields = 0;
  std::string_view cacheControl;  // every Cache-Control field, joined with ","
};

// A request body as the route's policy read it.
struct requestBody {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string failure;  // why no body could be read (the peer left, the value is too large)

  std::string_view bytes() const { return {data.get(), size}; }
};

enum class bodyPolicy {
  none,            // the body is not read; what is already buffered of it is skipped
  firstJSONValue,  // read up to the end of its first JSON value, within the body limit
};

// The body is the handler's: it may drop it as soon as it has read it.
using handler = std::function<boost::asio::awaitable<reply>(const request& req, requestBody body,
                                                            requestContext& ctx)>;

struct route {
  std::string path;                  // matched exactly
  std::vector<std::string> methods;  // those that reach the handler
  bool gated = false;                // the bearer gate runs before any body is read
  bodyPolicy body = bodyPolicy::none;
  handler handle;
  bool timed = false;  // a latency histogram of its own
  // Set: pages of the policy's origins may call it; OPTIONS is its preflight, answered by the
  // router.
  std::shared_ptr<const corsPolicy> cors = nullptr;
};

class routeTable {
 public:
  explicit routeTable(std::vector<route> rows);

  // The row whose path is exactly path, or nullptr.
  const route* find(std::string_view path) const;
  bool allows(const route& r, std::string_view method) const;
  // The Allow header of a row: its methods (and OPTIONS with a CORS policy) sorted,
  // ", "-separated.
  const std::string& allow(const route& r) const;
  // Rows by position, as the counters of the service port know them.
  std::size_t size() const { return rows_.size(); }
  std::size_t indexOf(const route& r) const { return static_cast<std::size_t>(&r - rows_.data()); }
  const route& at(std::size_t i) const { return rows_[i]; }

 private:
  std::vector<route> rows_;
  std::vector<std::string> allow_;  // by row
};

}  // namespace zedored

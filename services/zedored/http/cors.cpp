#include "http/cors.hpp"

#include "base/config.hpp"
#include "base/utf8.hpp"

namespace zedored {

namespace {

// The request headers a planning client sends beyond the safelisted ones: the bearer token, the
// JSON body's type, and the ids and trace context the service reads (Idempotency-Key for clients
// and proxies that send it on every POST).
constexpr std::string_view allowHeaders =
    "authorization, content-type, idempotency-key, traceparent, tracestate, x-request-id";
// Ten minutes: a browser asks again soon after the list changes. Browsers cap it lower still.
constexpr std::string_view maxAge = "600";

}  // namespace

std::shared_ptr<const corsPolicy> corsPolicyFrom(std::string_view origins,
                                                 const std::vector<std::string_view>& exposed) {
  auto list = parseOriginList(origins);
  if (!list.ok() || list->empty()) return nullptr;
  auto p = std::make_shared<corsPolicy>();
  for (auto& o : *list) {
    if (o == "*") {
      p->anyOrigin = true;
    } else {
      p->origins.push_back(std::move(o));
    }
  }
  for (const auto h : exposed) {
    if (!p->exposeHeaders.empty()) p->exposeHeaders.append(", ");
    p->exposeHeaders.append(h);
  }
  return p;
}

void addCorsHeaders(reply& w, const corsPolicy& policy, const requestOrigin& origin,
                    bool preflight) {
  w.headers.emplace_back("Vary", "Origin");
  if (origin.fields != 1 || origin.value.empty()) return;
  std::string allowed;
  if (policy.anyOrigin) {
    // Not echoed: a page of any origin, "null" ones (sandboxes, files) among them, may read it
    // anyway, and no credential of the browser's own is ever asked for.
    allowed = "*";
  } else {
    const std::string lowered = asciiLowered(origin.value);
    for (const auto& o : policy.origins) {
      if (o == lowered) allowed.assign(origin.value);
    }
    if (allowed.empty()) return;
  }
  w.headers.emplace_back("Access-Control-Allow-Origin", std::move(allowed));
  if (preflight) {
    w.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    w.headers.emplace_back("Access-Control-Allow-Headers", std::string(allowHeaders));
    w.headers.emplace_back("Access-Control-Max-Age", std::string(maxAge));
  } else if (!policy.exposeHeaders.empty()) {
    w.headers.emplace_back("Access-Control-Expose-Headers", policy.exposeHeaders);
  }
}

}  // namespace zedored

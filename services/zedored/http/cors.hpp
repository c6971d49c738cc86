#pragma once
// Cross-origin calls from browser pages (CORS_ALLOW_ORIGINS): the preflight's answer and the
// headers that let a page read a reply. Only rows of the route table that carry a policy take
// part; the bearer gate still guards the real request, never the preflight, which carries no
// credential.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.hpp"

namespace zedored {

struct corsPolicy {
  std::vector<std::string> origins;  // lower case, as browsers send them
  bool anyOrigin = false;            // `*` was among them
  std::string exposeHeaders;         // the reply headers a page may read beyond the safelisted
};

// nullptr when origins is empty: no row takes part, and OPTIONS stays a method not allowed.
// origins as the configuration table checked them; exposed: the headers to expose.
std::shared_ptr<const corsPolicy> corsPolicyFrom(std::string_view origins,
                                                 const std::vector<std::string_view>& exposed);

// What a request says of its origin: its one Origin field, as sent. More than one, or none,
// names no origin a page could have.
struct requestOrigin {
  std::string_view value;
  int fields = 0;
};

// The headers a reply to a request from an allowed origin carries (Vary: Origin on every one):
// Access-Control-Allow-Origin (the origin itself, or `*` when every origin is), the exposed
// headers, and for a preflight the methods, request headers and how long a browser may keep it.
void addCorsHeaders(reply& w, const corsPolicy& policy, const requestOrigin& origin,
                    bool preflight);

}  // namespace zedored

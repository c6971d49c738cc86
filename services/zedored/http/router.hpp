#pragma once
// Exact-path routing by method over the route table. Answers for unknown paths and methods, and
// redirects of paths not in clean form, are decided here so the handlers never see them.
#include <string>
#include <string_view>

#include "http/route.hpp"

namespace zedored {

struct routeDecision {
  // badTarget: the target is neither origin nor absolute form (OPTIONS *, CONNECT's authority).
  // preflight: OPTIONS on a row with a CORS policy.
  enum class outcome {
    handle,
    notFound,
    methodNotAllowed,
    redirect,
    badTarget,
    preflight
  } kind = outcome::notFound;
  const route* target = nullptr;  // for handle, methodNotAllowed and preflight
  std::string location;  // for redirect: clean path, query kept, both encoded to stay on origin
};

// target is the request target as received (origin form, or absolute form).
routeDecision routeRequest(const routeTable& routes, std::string_view method,
                           std::string_view target);

// Lexical clean-up of a path: doubled slashes, "." and ".." removed; a trailing slash is kept.
std::string cleanPath(std::string_view path);

// The router's own answer for a decision other than handle.
void writeRouterReply(reply& w, const routeTable& routes, const routeDecision& d,
                      std::string_view method);

}  // namespace zedored

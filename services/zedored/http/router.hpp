#pragma once
// Exact-path routing by method. Answers for unknown paths and methods, and redirects of paths not
// in clean form, are decided here so the service's handlers never see them.
#include <string>
#include <string_view>

namespace zedored {

enum class routeId { none, health, atomize, extend };

struct routeDecision {
  enum class outcome { handle, notFound, methodNotAllowed, redirect } kind = outcome::notFound;
  routeId route = routeId::none;
  std::string allow;     // for methodNotAllowed: sorted, ", "-separated
  std::string location;  // for redirect: clean path, query kept
};

// target is the request target as received (origin form, or absolute form).
routeDecision routeRequest(std::string_view method, std::string_view target);

// Lexical clean-up of a path: doubled slashes, "." and ".." removed; a trailing slash is kept.
std::string cleanPath(std::string_view path);

}  // namespace zedored

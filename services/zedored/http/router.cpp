#include "http/router.hpp"

#include <vector>

namespace zedored {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');  // a trailing slash names a different resource
  return out;
}

namespace {

struct routeEntry {
  std::string_view path;
  std::string_view allow;
  routeId id;
};

constexpr routeEntry routes[] = {
    {"/healthz", "GET, HEAD", routeId::health},
    {"/v1/atomize", "POST", routeId::atomize},
    {"/v1/extend", "POST", routeId::extend},
};

}  // namespace

routeDecision routeRequest(std::string_view method, std::string_view target) {
  // Absolute form: drop scheme and authority.
  if (!target.empty() && target.front() != '/') {
    if (const auto s = target.find("://"); s != std::string_view::npos) {
      const auto slash = target.find('/', s + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  std::string_view path = target;
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q);
  }
  routeDecision d;
  const std::string clean = cleanPath(path);
  if (clean != path) {
    d.kind = routeDecision::outcome::redirect;
    d.location = clean;
    d.location.append(query);
    return d;
  }
  for (const auto& r : routes) {
    if (r.path != path) continue;
    const bool ok = r.id == routeId::health ? (method == "GET" || method == "HEAD")
                                            : method == "POST";
    if (ok) {
      d.kind = routeDecision::outcome::handle;
      d.route = r.id;
    } else {
      d.kind = routeDecision::outcome::methodNotAllowed;
      d.allow = std::string(r.allow);
    }
    return d;
  }
  d.kind = routeDecision::outcome::notFound;
  return d;
}

}  // namespace zedored

#include "http/router.hpp"

#include <gtest/gtest.h>

namespace zedored {
namespace {

using outcome = routeDecision::outcome;

TEST(Router, Decisions) {
  const struct {
    const char* method;
    const char* target;
    outcome kind;
    routeId id;
    const char* extra;  // Allow or Location
  } rows[] = {
      {"GET", "/healthz", outcome::handle, routeId::health, ""},
      {"HEAD", "/healthz", outcome::handle, routeId::health, ""},
      {"GET", "/healthz?x=1", outcome::handle, routeId::health, ""},
      {"POST", "/healthz", outcome::methodNotAllowed, routeId::none, "GET, HEAD"},
      {"POST", "/v1/atomize", outcome::handle, routeId::atomize, ""},
      {"GET", "/v1/atomize", outcome::methodNotAllowed, routeId::none, "POST"},
      {"PUT", "/v1/extend", outcome::methodNotAllowed, routeId::none, "POST"},
      {"POST", "/v1/extend", outcome::handle, routeId::extend, ""},
      {"GET", "/healthz/", outcome::notFound, routeId::none, ""},
      {"GET", "/", outcome::notFound, routeId::none, ""},
      {"POST", "/v1/atomize/x", outcome::notFound, routeId::none, ""},
      {"GET", "//healthz", outcome::redirect, routeId::none, "/healthz"},
      {"POST", "/v1/./atomize?a=b", outcome::redirect, routeId::none, "/v1/atomize?a=b"},
      {"GET", "/x/../healthz", outcome::redirect, routeId::none, "/healthz"},
      {"GET", "/v1//", outcome::redirect, routeId::none, "/v1/"},
      {"GET", "http://host:1/healthz", outcome::handle, routeId::health, ""},
  };
  for (const auto& r : rows) {
    const auto d = routeRequest(r.method, r.target);
    EXPECT_EQ(d.kind, r.kind) << r.method << " " << r.target;
    EXPECT_EQ(d.route, r.id) << r.target;
    if (r.kind == outcome::methodNotAllowed) {
      EXPECT_EQ(d.allow, r.extra);
    }
    if (r.kind == outcome::redirect) {
      EXPECT_EQ(d.location, r.extra);
    }
  }
}

}  // namespace
}  // namespace zedored

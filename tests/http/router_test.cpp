/*
 * Runs method and target pairs through routeRequest against a small route table and checks the
 * decision that comes back. Each row gives the expected kind plus what that kind carries: the
 * route when handled, the Allow list when the method is refused, the Location when redirected.
 * Handlers are null, so only the choice is tested, not a reply.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace zedored {
namespace {

using outcome = routeDecision::outcome;

// The service's rows; the handlers are never called here.
routeTable serviceLikeTable() {
  std::vector<route> rows;
  // HEAD stands first here while the test expects "GET, HEAD" from allow(): the order of methods
  // in a row must not show in the header.
  rows.push_back({"/healthz", {"HEAD", "GET"}, false, bodyPolicy::none, nullptr});
  rows.push_back({"/v1/atomize", {"POST"}, true, bodyPolicy::firstJSONValue, nullptr});
  rows.push_back({"/v1/extend", {"POST"}, true, bodyPolicy::firstJSONValue, nullptr});
  return routeTable(std::move(rows));
}

enum class routeId { none, health, atomize, extend };

// Names a route by its path, so rows can state what they expect without a pointer into the table.
// Any path but the first two counts as extend, which holds only for these three rows; a fourth
// needs its own case.
routeId idOf(const route* r) {
  if (r == nullptr) return routeId::none;
  if (r->path == "/healthz") return routeId::health;
  return r->path == "/v1/atomize" ? routeId::atomize : routeId::extend;
}

TEST(Router, Decisions) {
  const routeTable table = serviceLikeTable();
  // Redirect rows show the order of the clean-up: in /a/..//\/evil the .. cancels a, the doubled
  // slash shrinks to one and the backslash becomes %5C, giving /%5C/evil. A percent sign stays
  // only before two hex digits, so %41 is kept while %zz turns into %25zz.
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
      // Redirects stay on this origin.
      {"GET", "/./\\evil.example", outcome::redirect, routeId::none, "/%5Cevil.example"},
      {"GET", "/.//\\evil.example", outcome::redirect, routeId::none, "/%5Cevil.example"},
      {"GET", "/a/..//\\/evil", outcome::redirect, routeId::none, "/%5C/evil"},
      {"GET", "/./caf\xc3\xa9?q=\x7f\\", outcome::redirect, routeId::none,
       "/caf%C3%A9?q=%7F%5C"},
      {"GET", "http://h//evil.example/./x", outcome::redirect, routeId::none, "/evil.example/x"},
      // Whatever a URI may not hold is encoded; what it may, percent-escapes among it, is kept.
      {"GET", "//a\"<b>/", outcome::redirect, routeId::none, "/a%22%3Cb%3E/"},
      {"GET", "/./{`|^}[]#x?q=\"<>#%zz%41%4", outcome::redirect, routeId::none,
       "/%7B%60%7C%5E%7D%5B%5D%23x?q=%22%3C%3E%23%25zz%41%254"},
      {"GET", "/./a-._~!$&'()*+,;=:@%2F/?/?:@!$&'()*+,;=", outcome::redirect, routeId::none,
       "/a-._~!$&'()*+,;=:@%2F/?/?:@!$&'()*+,;="},
      // No path to route or redirect to.
      {"OPTIONS", "*", outcome::badTarget, routeId::none, ""},
      {"CONNECT", "evil.example:443", outcome::badTarget, routeId::none, ""},
      {"GET", "healthz", outcome::badTarget, routeId::none, ""},
  };
  for (const auto& r : rows) {
    const auto d = routeRequest(table, r.method, r.target);
    EXPECT_EQ(d.kind, r.kind) << r.method << " " << r.target;
    // A refused method also comes with a route, read below for its Allow list, so the id is
    // compared only for handled requests; otherwise POST /healthz would yield health where its row
    // says none.
    EXPECT_EQ(d.kind == outcome::handle ? idOf(d.target) : routeId::none, r.id) << r.target;
    if (r.kind == outcome::methodNotAllowed) {
      EXPECT_EQ(table.allow(*d.target), r.extra);
    }
    if (r.kind == outcome::redirect) {
      EXPECT_EQ(d.location, r.extra);
    }
  }
}

}  // namespace
}  // namespace zedored

// The redirect step without sockets: statuses, Location forms, methods and the hop limit.
#include "llm/redirect.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace zedored {
namespace {

namespace urls = boost::urls;
using outcome = redirectStep::outcome;

// One reply to a request and the step expected from it. For outcome::done only the outcome is
// checked, and the last three fields are placeholders.
struct stepCase {
  int status;
  const char* location;
  const char* method;
  outcome what;
  const char* next;  // follow: the next URL; fail: the error
  const char* nextMethod;
  bool dropBody;
};

// For a POST, 301, 302 and 303 switch to GET and drop the body. A HEAD stays HEAD on 303, and 307
// and 308 keep both method and body.
TEST(RedirectStep, FollowsStopsAndFails) {
  // Port, path and query are all present so that each Location form shows what it keeps. "other"
  // replaces the last segment, giving /v1/other; "?y=2" keeps /v1/chat but replaces x=1;
  // "//cdn.example/a#frag" keeps only the scheme, so 8443 goes, and its fragment is dropped.
  const urls::url base = urls::parse_absolute_uri("https://api.example:8443/v1/chat?x=1").value();
  const stepCase cases[] = {
      {200, "", "POST", outcome::done, "", "", false},
      {200, "/elsewhere", "POST", outcome::done, "", "", false},  // not a redirect status
      {302, "", "POST", outcome::done, "", "", false},            // no Location: the reply stands
      {304, "/x", "GET", outcome::done, "", "", false},
      {301, "/v2/chat", "POST", outcome::follow, "https://api.example:8443/v2/chat", "GET", true},
      {302, "other", "POST", outcome::follow, "https://api.example:8443/v1/other", "GET", true},
      {303, "//cdn.example/a#frag", "POST", outcome::follow, "https://cdn.example/a", "GET", true},
      {303, "/h", "HEAD", outcome::follow, "https://api.example:8443/h", "HEAD", true},
      {307, "http://plain.example/v1", "POST", outcome::follow, "http://plain.example/v1", "POST",
       false},
      {308, "?y=2", "PUT", outcome::follow, "https://api.example:8443/v1/chat?y=2", "PUT", false},
      {302, "ftp://files.example/x", "POST", outcome::fail,
       "failed to follow Location \"ftp://files.example/x\"", "", false},
      {307, "http:///nohost", "POST", outcome::fail, "failed to follow Location \"http:///nohost\"",
       "", false},
      {302, "\x7f bad", "POST", outcome::fail, "failed to follow Location \"\x7f bad\"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location + " " + c.method);
    // No redirects followed so far, out of 10, so the hop limit cannot decide any of these rows.
    const redirectStep s = nextHop(base, c.status, c.location, c.method, 0, 10);
    // Stops at a wrong outcome, because which fields are compared below depends on it.
    ASSERT_EQ(s.what, c.what);
    if (c.what == outcome::follow) {
      EXPECT_EQ(s.next.buffer(), c.next);
      EXPECT_EQ(s.method, c.nextMethod);
      EXPECT_EQ(s.dropBody, c.dropBody);
    } else if (c.what == outcome::fail) {
      EXPECT_EQ(s.error, c.next);
    }
  }
}

TEST(RedirectStep, TenthRedirectIsTheLastFollowed) {
  const urls::url base = urls::parse_absolute_uri("http://a.example/").value();
  // The fifth argument counts redirects already followed: with 9 this one is the tenth and still
  // allowed, with 10 it would be the eleventh.
  EXPECT_EQ(nextHop(base, 302, "/n", "GET", 9, 10).what, outcome::follow);
  const redirectStep s = nextHop(base, 302, "/n", "GET", 10, 10);
  EXPECT_EQ(s.what, outcome::fail);
  EXPECT_EQ(s.error, "stopped after 10 redirects");
}

TEST(RedirectStep, OriginsCompareSchemeHostAndPort) {
  auto o = [](const char* u) { return originOf(urls::parse_absolute_uri(u).value()); };
  // Host case, path and a spelled-out default port make no difference to an origin.
  EXPECT_EQ(o("https://API.example/v1"), o("https://api.example:443/other"));
  EXPECT_EQ(o("http://api.example/"), o("HTTP://api.example:80"));
  EXPECT_NE(o("https://api.example/"), o("http://api.example/"));
  EXPECT_NE(o("https://api.example/"), o("https://api.example:8443/"));
  EXPECT_NE(o("https://api.example/"), o("https://cdn.example/"));
}

}  // namespace
}  // namespace zedored

#pragma once
// The redirect rules of the outbound client as pure functions of URLs, statuses and methods:
// which hop comes next, and which hops may carry the credential.
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

namespace zedored {

// An absolute http or https URL with a host: the only kind the client sends to.
bool isHttpURL(const boost::urls::url_view& u);

// Scheme, host and port, the default port filled in; what a credential is bound to.
struct origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const origin&) const = default;
};
origin originOf(const boost::urls::url_view& u);

struct redirectStep {
  enum class outcome { done, follow, fail };
  outcome what = outcome::done;
  boost::urls::url next;  // follow: the next hop's URL, without fragment
  std::string method;     // follow: the next hop's method
  bool dropBody = false;  // follow: sent without the body (and its Content-Type)
  std::string error;      // fail: the reason, as the error text ends
};

// What follows a reply with status and Location (empty when absent) to a request with method
// sent to current, after redirectsSoFar redirects of at most maxRedirects. A 301, 302 or 303
// turns the request into a GET without body (HEAD stays HEAD); a 307 or 308 sends it again.
redirectStep nextHop(const boost::urls::url_view& current, int status, std::string_view location,
                     std::string_view method, int redirectsSoFar, int maxRedirects);

}  // namespace zedored

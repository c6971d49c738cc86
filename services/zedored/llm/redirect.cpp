/*
 * Judges whether a reply is a redirect to follow, and works out the next URL, method and body
 * handling from the status and Location without sending anything itself.
 */
#include "llm/redirect.hpp"

#include <boost/url/parse.hpp>

#include "base/utf8.hpp"

namespace zedored {

namespace urls = boost::urls;

bool isHttpURL(const urls::url_view& u) {
  return (u.scheme_id() == urls::scheme::http || u.scheme_id() == urls::scheme::https) &&
         u.has_authority() && !u.encoded_host().empty();
}

origin originOf(const urls::url_view& u) {
  origin o{asciiLowered(u.scheme()), asciiLowered(u.encoded_host()), u.port_number()};
  // Filling in the default makes an https URL with ":443" and one without a port the same origin.
  if (u.port().empty()) o.port = u.scheme_id() == urls::scheme::https ? 443 : 80;
  return o;
}

redirectStep nextHop(const urls::url_view& current, int status, std::string_view location,
                     std::string_view method, int redirectsSoFar, int maxRedirects) {
  redirectStep step;
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || location.empty()) return step;
  // Failure is preset, so the early returns below need only set the error text.
  step.what = redirectStep::outcome::fail;
  if (redirectsSoFar >= maxRedirects) {
    step.error = "stopped after " + std::to_string(maxRedirects) + " redirects";
    return step;
  }
  auto ref = urls::parse_uri_reference(location);
  if (!ref || !urls::resolve(current, *ref, step.next) || !isHttpURL(step.next)) {
    step.error = "failed to follow Location \"" + std::string(location) + "\"";
    return step;
  }
  step.next.remove_fragment();
  step.what = redirectStep::outcome::follow;
  // 301, 302 and 303 drop the body and turn methods other than HEAD into GET; 307 and 308 repeat
  // the request unchanged.
  step.dropBody = status <= 303;
  step.method = step.dropBody && method != "HEAD" ? "GET" : std::string(method);
  return step;
}

}  // namespace zedored

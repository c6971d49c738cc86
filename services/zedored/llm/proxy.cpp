/*
 * Decides whether a request goes through a proxy and through which one. The URL's scheme picks the
 * configured proxy, the URL's host is brought into one normal form, and the NO_PROXY list is then
 * walked entry by entry until one matches. An empty result means a direct connection, which is
 * also the answer for a URL that does not parse. Nothing is cached or resolved by name: each call
 * works from the settings and the URL text alone.
 */
#include "llm/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "base/utf8.hpp"

namespace zedored {
namespace {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses address literals only; a host name gives nullopt, with the error code overload keeping
// that from throwing.
std::optional<ip::address> addressOf(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4-mapped IPv6 address names the same host as its IPv4 form.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

// The target of a request, as NO_PROXY entries see it.
struct target {
  std::string host;  // lower case, no brackets, no trailing dot
  std::optional<ip::address> address;
  unsigned port = 0;
};

bool inNetwork(const ip::address& a, std::string_view cidr) {
  boost::system::error_code ec;
  if (a.is_v4()) {
    auto net = ip::make_network_v4(std::string(cidr), ec);
    return !ec && ip::network_v4(a.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  auto net = ip::make_network_v6(std::string(cidr), ec);
  return !ec && ip::network_v6(a.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

// The entry must be non-empty, because front() is called on it, and already in lower case, because
// names are compared byte by byte.
bool entryMatches(std::string_view entry, const target& t) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return t.address && inNetwork(*t.address, entry);

  // Split off ":port"; a bare IPv6 address has several colons and no port.
  std::string_view host = entry;
  std::string_view port;
  // For "[::1]:8080" the bracket closes at index 4, so the port is "8080" and the host "::1".
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty() && port != std::to_string(t.port)) return false;

  // An entry that is an address is settled here and never reaches the name suffix test below.
  if (auto a = addressOf(host)) return t.address && *a == *t.address;

  // "*.example.com", ".example.com" and "example.com" all reduce to the last form, so each covers
  // the domain itself and its subdomains.
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with(".")) host.remove_prefix(1);
  if (host.ends_with(".")) host.remove_suffix(1);
  if (host.empty()) return false;
  if (t.host == host) return true;
  // The dot check keeps matches on label borders: "api.example.com" has a dot at index 3 and
  // matches, "badexample.com" has a "d" at index 2 and does not.
  return t.host.size() > host.size() && t.host.ends_with(host) &&
         t.host[t.host.size() - host.size() - 1] == '.';
}

}  // namespace

proxySettings proxySettings::from(const config& cfg) {
  return {cfg.httpsProxy, cfg.httpProxy, cfg.noProxy};
}

std::string proxySettings::proxyFor(std::string_view url) const {
  auto u = urls::parse_uri(url);
  if (!u) return {};
  const auto scheme = u->scheme_id();
  const std::string* proxy = scheme == urls::scheme::https  ? &httpsProxy
                             : scheme == urls::scheme::http ? &httpProxy
                                                            : nullptr;
  if (!proxy || proxy->empty()) return {};

  target t;
  switch (u->host_type()) {
    case urls::host_type::ipv4:
      t.host = u->host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      t.host = u->host_ipv6_address().to_string();
      break;
    default:
      t.host = asciiLowered(u->host());
      if (t.host.ends_with('.')) t.host.pop_back();
      break;
  }
  t.address = addressOf(t.host);
  t.port = u->has_port() && !u->port().empty() ? u->port_number()
           : scheme == urls::scheme::https     ? 443
                                               : 80;

  if (t.host.empty() || t.host == "localhost" || (t.address && t.address->is_loopback())) return {};

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = asciiLowered(trimmed(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, t)) return {};
  }

  // A proxy given as bare host and port, such as "proxyhost:3128", is taken to speak plain HTTP.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace zedored

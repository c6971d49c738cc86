/*
 * Turns a store URL into a storeEndpoint by cutting a string_view down from both ends, and prints
 * an endpoint back without its credentials. parseStoreURL picks the transport from the scheme,
 * splits off the query, then takes the credentials before the host, port and database, as a raw
 * password may hold characters that separate those parts. The helpers fill one shared endpoint and
 * return the first error, which ends the parse. Parts the URL leaves out keep the defaults set in
 * storeEndpoint.
 */
#include "base/store_url.hpp"

#include <charconv>

namespace zedored {

namespace {

// Callers pass fixed wording and none of the URL's text, which keeps a mistyped password out of
// the errors.
error bad(std::string_view what) { return error::badRequest(std::string(what)); }

// The digit's value, or -1 for any other character, so a caller can test the sign before combining
// two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a user or password; false on a broken escape.
bool decodeInto(std::string_view in, std::string& out) {
  // On failure out keeps what was decoded so far; parseStoreURL then returns the error and drops
  // the endpoint.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist before they are read: in "a%4" the escape starts at 1 and 1 + 2
    // reaches the size 3, so it is refused. "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// True only when the digits fill the whole of s: "12x" leaves p short of the end, and a number too
// large for N sets ec. With the unsigned types used here a leading "-" fails as well.
template <class N>
bool wholeNumber(std::string_view s, N& n) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size();
}

// "[user]:password@" in front of the rest, taken off it; the user alone ("user@") is refused,
// since AUTH needs a password.
result<void> takeCredentials(std::string_view& rest, storeEndpoint& e) {
  // The last "@" ends the credentials, so an unescaped "@" inside the password stays part of it.
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view info = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  // The first colon splits user from password: "u:a:b@" gives the user "u" and the password "a:b".
  // A colon in the user must therefore be written %3A. Splitting comes before decoding, so a
  // decoded colon cannot move the boundary.
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return bad("a user needs a password (user:password@)");
  if (!decodeInto(info.substr(0, colon), e.user)) return bad("broken percent escape in the user");
  if (!decodeInto(info.substr(colon + 1), e.password)) {
    return bad("broken percent escape in the password");
  }
  if (e.password.empty()) return bad("empty password");
  return {};
}

// Splits host from port and leaves e.port at its default when no port is given. Brackets keep an
// IPv6 address's own colons apart from the port's: "[::1]:6380" gives the host "::1" and the port
// 6380.
result<void> takeHostPort(std::string_view hostPort, storeEndpoint& e) {
  std::string_view host = hostPort;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    host = hostPort.substr(1, close - 1);
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the bracketed host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("no host");
  // Bytes are compared unsigned, so those from 0x80 up are refused along with spaces and control
  // characters.
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@') {
      return bad("the host holds a character a host cannot");
    }
  }
  e.host.assign(host);
  if (!port.empty()) {
    // Parsed into 32 bits so that 65536 reaches the range check as a number before the cast to 16
    // bits, which would turn it into 0.
    std::uint32_t n = 0;
    if (!wholeNumber(port, n) || n == 0 || n > 65535) return bad("the port is not 1 to 65535");
    e.port = static_cast<std::uint16_t>(n);
  }
  return {};
}

// The range is that of the 32-bit db field; whether the store has such a database is not checked
// here.
result<void> takeDatabase(std::string_view db, storeEndpoint& e) {
  if (!wholeNumber(db, e.db)) return bad("the database is not a whole number");
  return {};
}

}  // namespace

result<storeEndpoint> parseStoreURL(std::string_view text) {
  storeEndpoint e;
  std::string_view rest;
  constexpr std::string_view redis = "redis://";
  constexpr std::string_view rediss = "rediss://";
  constexpr std::string_view unixScheme = "unix://";
  if (text.starts_with(redis)) {
    rest = text.substr(redis.size());
  } else if (text.starts_with(rediss)) {
    e.via = storeEndpoint::transport::tls;
    rest = text.substr(rediss.size());
  } else if (text.starts_with(unixScheme)) {
    e.via = storeEndpoint::transport::unixSocket;
    rest = text.substr(unixScheme.size());
  } else {
    return bad("not a redis://, rediss:// or unix:// URL");
  }
  // Checked on everything after the scheme, credentials included, so a "#" in a password has to be
  // written %23; a "?" likewise needs %3F, as the query is cut off next.
  if (rest.find('#') != std::string_view::npos) return bad("a fragment (#) is not allowed");
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (e.via == storeEndpoint::transport::unixSocket) {
    // The credentials end at the last "@" before the path's first "/".
    const auto slash = rest.find('/');
    // The path keeps its leading slash. As the first slash ends the credentials here, one inside a
    // password must be written %2F.
    if (slash == std::string_view::npos) return bad("no socket path (unix:///path)");
    std::string_view info = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    if (!info.empty()) {
      if (info.back() != '@') return bad("a unix URL has no host (unix:///path)");
      std::string_view withAt = info;
      if (auto r = takeCredentials(withAt, e); !r.ok()) return r.err();
    }
    if (path.size() < 2) return bad("no socket path (unix:///path)");
    e.path.assign(path);
    if (!query.empty()) {
      if (!query.starts_with("db=") || query.find('&') != std::string_view::npos) {
        return bad("the only query a unix URL takes is db=N");
      }
      if (auto r = takeDatabase(query.substr(3), e); !r.ok()) return r.err();
    }
    return e;
  }
  if (!query.empty()) return bad("a redis URL takes no query (the database is the path: /N)");
  if (auto r = takeCredentials(rest, e); !r.ok()) return r.err();
  std::string_view hostPort = rest;
  std::string_view db;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    db = rest.substr(slash + 1);
  }
  if (auto r = takeHostPort(hostPort, e); !r.ok()) return r.err();
  if (!db.empty()) {
    if (auto r = takeDatabase(db, e); !r.ok()) return r.err();
  }
  return e;
}

// The port and database are written even when they are the defaults, whereas a unix path gets
// "?db=" only for a nonzero one.
std::string storeEndpoint::describe() const {
  std::string s;
  if (via == transport::unixSocket) {
    s = "unix://" + path;
    if (db != 0) s += "?db=" + std::to_string(db);
    return s;
  }
  s = via == transport::tls ? "rediss://" : "redis://";
  // A colon in the host means it came in brackets, so they are put back to keep it apart from the
  // port.
  if (host.find(':') != std::string::npos) {
    s += "[" + host + "]";
  } else {
    s += host;
  }
  s += ":" + std::to_string(port) + "/" + std::to_string(db);
  return s;
}

}  // namespace zedored

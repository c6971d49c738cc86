#include "http/router.hpp"

#include <algorithm>
#include <vector>

#include "base/texts.hpp"
#include "base/utf8.hpp"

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

routeTable::routeTable(std::vector<route> rows) : rows_(std::move(rows)) {
  for (const route& r : rows_) {
    std::vector<std::string> sorted = r.methods;
    if (r.cors) sorted.emplace_back("OPTIONS");
    std::sort(sorted.begin(), sorted.end());
    std::string allow;
    for (const auto& m : sorted) {
      if (!allow.empty()) allow.append(", ");
      allow.append(m);
    }
    allow_.push_back(std::move(allow));
  }
}

const route* routeTable::find(std::string_view path) const {
  for (const route& r : rows_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

bool routeTable::allows(const route& r, std::string_view method) const {
  for (const auto& m : r.methods) {
    if (m == method) return true;
  }
  return false;
}

const std::string& routeTable::allow(const route& r) const {
  return allow_[static_cast<std::size_t>(&r - rows_.data())];
}

namespace {

// What a path or a query may hold as it is: unreserved characters, sub-delims, ":", "@" and "/",
// and "?" (which only a query still holds here).
bool keptInLocation(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  constexpr std::string_view others = "-._~!$&'()*+,;=:@/?";
  return others.find(static_cast<char>(b)) != std::string_view::npos;
}

// A redirect target must stay on this origin whatever the path held: browsers read a backslash
// as a slash ("/\evil.example" is "//evil.example" to them). It must also be a URI reference
// every client reads alike, so every byte a path or query may not hold (quotes, angle brackets,
// braces, "#", raw bytes outside visible ASCII, a "%" that starts no escape) is percent-encoded,
// the backslash among them; escapes already there are kept. Since the clean path has no empty
// segment, the result never starts with "//" or "/\".
void appendOnOrigin(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool escape =
        b == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
    if (keptInLocation(b) || escape) {
      out.push_back(s[i]);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xf]);
    }
  }
}

}  // namespace

routeDecision routeRequest(const routeTable& routes, std::string_view method,
                           std::string_view target) {
  routeDecision d;
  if (!target.empty() && target.front() != '/') {
    const auto s = target.find("://");
    if (s == std::string_view::npos) {
      // Neither origin nor absolute form ("*" of OPTIONS, the authority of CONNECT): no path
      // here names a resource, and none may be redirected to.
      d.kind = routeDecision::outcome::badTarget;
      return d;
    }
    // Absolute form: drop scheme and authority.
    const auto slash = target.find('/', s + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string_view path = target;
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q);
  }
  const std::string clean = cleanPath(path);
  if (clean != path) {
    d.kind = routeDecision::outcome::redirect;
    appendOnOrigin(d.location, clean);
    appendOnOrigin(d.location, query);
    return d;
  }
  if (const route* r = routes.find(path)) {
    if (r->cors && method == "OPTIONS") {
      d.kind = routeDecision::outcome::preflight;
    } else {
      d.kind = routes.allows(*r, method) ? routeDecision::outcome::handle
                                         : routeDecision::outcome::methodNotAllowed;
    }
    d.target = r;
    return d;
  }
  d.kind = routeDecision::outcome::notFound;
  return d;
}

void writeRouterReply(reply& w, const routeTable& routes, const routeDecision& d,
                      std::string_view method) {
  using outcome = routeDecision::outcome;
  switch (d.kind) {
    case outcome::notFound:
      writeRouterText(w, 404, texts::notFoundBody);
      break;
    case outcome::badTarget:
      writeRouterText(w, 400, texts::badRequestBody);
      break;
    case outcome::methodNotAllowed:
      writeRouterText(w, 405, texts::methodNotAllowedBody);
      w.headers.emplace_back("Allow", routes.allow(*d.target));
      break;
    case outcome::preflight:
      // No body and no Content-Length: a 204 has neither.
      w.status = 204;
      w.headers.emplace_back("Allow", routes.allow(*d.target));
      break;
    case outcome::redirect:
      w.status = 301;
      w.headers.emplace_back("Location", d.location);
      if (method == "GET" || method == "HEAD") {
        w.contentType = "text/html; charset=utf-8";
        w.body = "<a href=\"";
        for (char ch : d.location) {
          switch (ch) {
            case '&': w.body += "&amp;"; break;
            case '<': w.body += "&lt;"; break;
            case '>': w.body += "&gt;"; break;
            case '"': w.body += "&#34;"; break;
            case '\'': w.body += "&#39;"; break;
            default: w.body.push_back(ch);
          }
        }
        w.body += texts::movedBodyTail;
      }
      break;
    case outcome::handle:
      break;
  }
}

}  // namespace zedored

#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "base/utf8.hpp"

namespace zedored {

namespace http = boost::beast::http;

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool allOf(std::string_view s, bool (*is)(char)) {
  for (const char c : s) {
    if (!is(c)) return false;
  }
  return true;
}

// Digits and dots are a registered name's too, so a dotted quad needs no check of its own.
bool validRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(s[i]) && !isSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

bool validDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3 || !allOf(s, isAsciiDigit) || (s.size() > 1 && s[0] == '0')) {
    return false;
  }
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v <= 255;
}

bool validIPv4(std::string_view s) {
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = s.find('.');
    if ((dot == std::string_view::npos) != (octet == 3)) return false;
    if (!validDecOctet(s.substr(0, dot))) return false;
    s.remove_prefix(octet == 3 ? s.size() : dot + 1);
  }
  return true;
}

// Groups of one to four hex digits between colons, an IPv4 address for the last two, and one
// "::" at most, which stands for at least one group.
bool validIPv6(std::string_view s) {
  const auto gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  int groups = 0;
  const auto count = [&groups](std::string_view part, bool last) {
    if (part.empty()) return true;
    for (;;) {
      const auto colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      if (last && colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
        groups += 2;
        return validIPv4(group);
      }
      if (group.empty() || group.size() > 4 || !allOf(group, isHexDigit)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (gap == std::string_view::npos) return count(s, true) && groups == 8;
  return count(s.substr(0, gap), false) && count(s.substr(gap + 2), true) && groups <= 7;
}

bool validIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  const auto dot = s.find('.');
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
  return allOf(s.substr(1, dot - 1), isHexDigit) && allOf(s.substr(dot + 1), [](char c) {
           return isUnreserved(c) || isSubDelim(c) || c == ':';
         });
}

}  // namespace

bool validHostValue(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!validIPv6(literal) && !validIPvFuture(literal)) return false;
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = value.find(':');
    if (!validRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  return allOf(port, isAsciiDigit);
}

requestParser::requestParser(std::size_t headerLimit) {
  header_limit(static_cast<std::uint32_t>(headerLimit));
  body_limit(boost::none);  // the body's own limit is the route's business
}

void requestParser::on_request_impl(http::verb, stringView m, stringView t, int v, errorCode&) {
  head_.method.assign(m.data(), m.size());
  head_.target.assign(t.data(), t.size());
  head_.version = v;
}

void requestParser::on_field_impl(http::field f, stringView name, stringView value, errorCode&) {
  if (f == http::field::authorization && !hasAuthorization_) {
    hasAuthorization_ = true;
    head_.authorization.assign(value.data(), value.size());
  } else if (f == http::field::expect) {
    head_.expectContinue = head_.expectContinue || boost::beast::iequals(value, "100-continue");
  } else if (f == http::field::unknown && !hasRequestId_ &&
             boost::beast::iequals(name, "x-request-id")) {
    hasRequestId_ = true;
    head_.requestIdField.assign(value.data(), value.size());
  } else if (f == http::field::unknown && boost::beast::iequals(name, "traceparent")) {
    if (head_.traceparentFields++ == 0) head_.traceparent.assign(value.data(), value.size());
  } else if (f == http::field::unknown && boost::beast::iequals(name, "tracestate")) {
    if (!head_.tracestate.empty() && !value.empty()) head_.tracestate.push_back(',');
    head_.tracestate.append(value.data(), value.size());
  } else if (f == http::field::unknown && boost::beast::iequals(name, "idempotency-key")) {
    if (head_.idempotencyKeyFields++ == 0) head_.idempotencyKey.assign(value.data(), value.size());
  } else if (f == http::field::cache_control) {
    if (!head_.cacheControl.empty()) head_.cacheControl.push_back(',');
    head_.cacheControl.append(value.data(), value.size());
  } else if (f == http::field::origin) {
    if (head_.originFields++ == 0) head_.origin.assign(value.data(), value.size());
  } else if (f == http::field::host) {
    ++head_.hostFields;
    head_.hostValid = head_.hostValid && validHostValue({value.data(), value.size()});
  } else if (f == http::field::transfer_encoding) {
    if (hasTransferEncoding_) transferEncoding_.append(", ");
    transferEncoding_.append(value.data(), value.size());
    hasTransferEncoding_ = true;
  }
}

// Only a body framed by exactly one chunked coding can be read: with any other list Beast either
// reads it as empty or falls back to Content-Length ("chunked, chunked" is not chunked to it), and
// the rest would then be taken for the next request. A coding the service does not apply is
// refused with 501, any other list as faulty framing with 400; both errors close the connection.
void requestParser::on_header_impl(errorCode& ec) {
  if (!hasTransferEncoding_) return;
  const auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  int chunkedCount = 0;
  bool otherCoding = false;
  bool lastChunked = false;
  bool emptyElement = false;  // parsers disagree on them: never trusted here
  std::string_view rest(transferEncoding_);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view coding = trimmed(rest.substr(0, comma));
    lastChunked = boost::beast::iequals(coding, "chunked");
    if (coding.empty()) {
      emptyElement = true;
    } else if (lastChunked) {
      ++chunkedCount;
    } else {
      otherCoding = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // An HTTP/1.0 request cannot carry codings: its framing is faulty whatever they are.
  if (head_.version < 11 || emptyElement || !lastChunked || chunkedCount != 1 || !chunked()) {
    ec = http::error::bad_transfer_encoding;
  } else if (otherCoding) {
    head_.unsupportedCoding = true;
    ec = http::error::bad_transfer_encoding;
  }
}

}  // namespace zedored

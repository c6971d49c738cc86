#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace zedored {

namespace http = boost::beast::http;

requestParser::requestParser(std::size_t headerLimit) {
  header_limit(static_cast<std::uint32_t>(headerLimit));
  body_limit(boost::none);  // the body's own limit is the route's business
}

void requestParser::on_request_impl(http::verb, stringView m, stringView t, int v, errorCode&) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void requestParser::on_field_impl(http::field f, stringView name, stringView value, errorCode&) {
  if (f == http::field::authorization && !hasAuthorization) {
    hasAuthorization = true;
    authorization.assign(value.data(), value.size());
  } else if (f == http::field::expect) {
    expectContinue = expectContinue || boost::beast::iequals(value, "100-continue");
  } else if (f == http::field::unknown && !hasRequestId &&
             boost::beast::iequals(name, "x-request-id")) {
    hasRequestId = true;
    requestIdField.assign(value.data(), value.size());
  } else if (f == http::field::host) {
    hasHost = true;
  } else if (f == http::field::transfer_encoding) {
    if (hasTransferEncoding) transferEncoding.append(", ");
    transferEncoding.append(value.data(), value.size());
    hasTransferEncoding = true;
  }
}

// A request body whose last coding is not chunked has no length a server can know, and Beast
// would read it as empty: the rest would then be taken for the next request. Such a request is
// refused, and the framing error closes the connection.
void requestParser::on_header_impl(errorCode& ec) {
  if (!hasTransferEncoding) return;
  std::string_view codings(transferEncoding);
  const auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view last = codings;
  if (const auto comma = codings.rfind(','); comma != std::string_view::npos) {
    last = codings.substr(comma + 1);
  }
  if (!boost::beast::iequals(trimmed(last), "chunked")) ec = http::error::bad_transfer_encoding;
}

}  // namespace zedored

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
  } else if (f == http::field::unknown && boost::beast::iequals(name, "traceparent")) {
    if (traceparentFields++ == 0) traceparent.assign(value.data(), value.size());
  } else if (f == http::field::unknown && boost::beast::iequals(name, "tracestate")) {
    if (!tracestate.empty() && !value.empty()) tracestate.push_back(',');
    tracestate.append(value.data(), value.size());
  } else if (f == http::field::unknown && boost::beast::iequals(name, "idempotency-key")) {
    if (idempotencyKeyFields++ == 0) idempotencyKey.assign(value.data(), value.size());
  } else if (f == http::field::cache_control) {
    if (!cacheControl.empty()) cacheControl.push_back(',');
    cacheControl.append(value.data(), value.size());
  } else if (f == http::field::host) {
    hasHost = true;
  } else if (f == http::field::transfer_encoding) {
    if (hasTransferEncoding) transferEncoding.append(", ");
    transferEncoding.append(value.data(), value.size());
    hasTransferEncoding = true;
  }
}

// Only a body framed by exactly one chunked coding can be read: with any other list Beast either
// reads it as empty or falls back to Content-Length ("chunked, chunked" is not chunked to it), and
// the rest would then be taken for the next request. A coding the service does not apply is
// refused with 501, any other list as faulty framing with 400; both errors close the connection.
void requestParser::on_header_impl(errorCode& ec) {
  if (!hasTransferEncoding) return;
  const auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  int chunkedCount = 0;
  bool otherCoding = false;
  bool lastChunked = false;
  bool emptyElement = false;  // parsers disagree on them: never trusted here
  std::string_view rest(transferEncoding);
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
  if (version < 11 || emptyElement || !lastChunked || chunkedCount != 1 || !chunked()) {
    ec = http::error::bad_transfer_encoding;
  } else if (otherCoding) {
    unsupportedCoding = true;
    ec = http::error::bad_transfer_encoding;
  }
}

}  // namespace zedored

#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>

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
  }
}

}  // namespace zedored

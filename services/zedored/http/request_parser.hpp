#pragma once
// The request parser keeps only what the service reads of a request, so no header field is ever
// stored (and no field size limit of a general container applies), and hands body bytes straight
// to the body being gathered.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"

namespace zedored {

// A Host value as a URI's authority without its userinfo may be: a registered name (an IPv4
// address among them) or a bracketed IPv6 or future address, then ":" and a port of digits, or
// nothing.
bool validHostValue(std::string_view value);

// What the service keeps of a request's head, as its fields arrived.
struct requestHead {
  std::string method;
  std::string target;
  int version = 11;
  std::string authorization;  // first value
  bool expectContinue = false;
  std::string requestIdField;  // X-Request-Id, first value
  std::string traceparent;     // first value
  int traceparentFields = 0;
  std::string tracestate;      // every value, joined with ","
  std::string idempotencyKey;  // Idempotency-Key, first value
  int idempotencyKeyFields = 0;
  std::string cacheControl;  // every value, joined with ","
  std::string origin;        // first value
  int originFields = 0;
  int hostFields = 0;
  bool hostValid = true;  // every Host value is a host and an optional port
  // The head was refused for a coding the service does not apply (501, not 400).
  bool unsupportedCoding = false;
};

// Beast's parser is a base only for its callbacks: callers drive it through the few of its calls
// named here and read the head, and only the parser itself writes what it keeps.
class requestParser : private boost::beast::http::basic_parser<true> {
  using beastParser = boost::beast::http::basic_parser<true>;

 public:
  // headerLimit: bytes of the request line and fields together.
  explicit requestParser(std::size_t headerLimit);

  using beastParser::content_length;
  using beastParser::got_some;
  using beastParser::is_done;
  using beastParser::is_header_done;
  using beastParser::keep_alive;
  using beastParser::put;
  using beastParser::put_eof;

  // Complete once is_header_done().
  const requestHead& head() const { return head_; }
  // Body bytes parsed so far, framing excluded.
  std::uint64_t bodyBytes() const { return bodyBytes_; }
  // Where body bytes go from now on; while none is set they are dropped.
  void sendBodyTo(firstValueBody* sink) { sink_ = sink; }

 private:
  using stringView = boost::beast::string_view;
  using errorCode = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, stringView m, stringView t, int v,
                       errorCode&) override;
  void on_response_impl(int, stringView, int, errorCode&) override {}
  void on_field_impl(boost::beast::http::field f, stringView name, stringView value,
                     errorCode&) override;
  void on_header_impl(errorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
  std::size_t on_body_impl(stringView b, errorCode&) override { return take(b); }
  void on_chunk_header_impl(std::uint64_t, stringView, errorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, stringView b, errorCode&) override {
    return take(b);
  }
  void on_finish_impl(errorCode&) override {}

  std::size_t take(stringView b) {
    bodyBytes_ += b.size();
    if (sink_ != nullptr) sink_->append({b.data(), b.size()});
    return b.size();
  }

  requestHead head_;
  bool hasAuthorization_ = false;
  bool hasRequestId_ = false;
  // Every Transfer-Encoding value, joined with ", " in arrival order: only the last coding frames.
  std::string transferEncoding_;
  bool hasTransferEncoding_ = false;
  std::uint64_t bodyBytes_ = 0;
  firstValueBody* sink_ = nullptr;
};

}  // namespace zedored

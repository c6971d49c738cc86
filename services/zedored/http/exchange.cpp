#include "http/exchange.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <span>

#include "base/texts.hpp"
#include "http/gate.hpp"
#include "http/router.hpp"

namespace zedored {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

bool requestIntake::wantsBytes() const {
  if (!parser_.is_header_done()) return true;
  return body_ && !parser_.is_done() && !body_->complete();
}

std::size_t requestIntake::feed(beast::flat_buffer& buf, beast::error_code& ec) {
  ec = {};
  std::size_t parsed = 0;
  while (wantsBytes()) {
    if (buf.size() == 0) {
      ec = http::error::need_more;
      break;
    }
    const std::size_t used = parser_.put(buf.data(), ec);
    buf.consume(used);
    parsed += used;
    if (ec || used == 0) break;
  }
  return parsed;
}

void requestIntake::feedEof(beast::error_code& ec) {
  ec = {};
  if (!parser_.got_some()) {
    ec = http::error::end_of_stream;
    return;
  }
  parser_.put_eof(ec);
}

void requestIntake::readBody(std::size_t limit) {
  body_.emplace(limit);
  if (auto len = parser_.content_length()) body_->expect(*len);
  parser_.sink = &*body_;
}

requestBody requestIntake::takeBody(beast::flat_buffer& buf) {
  parser_.sink = nullptr;
  const bool ended = body_->ended();
  requestBody b = body_->take();
  if (ended) skipBuffered(buf);
  return b;
}

void requestIntake::skipBuffered(beast::flat_buffer& buf) {
  parser_.sink = nullptr;
  while (!parser_.is_done() && buf.size() != 0) {
    beast::error_code ec;
    const std::size_t used = parser_.put(buf.data(), ec);
    buf.consume(used);
    if (ec || used == 0) break;
  }
}

std::string bodyReadFailure(beast::error_code ec) {
  if (ec == asio::error::operation_aborted) return std::string(texts::bodyTimeout);
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return std::string(texts::unexpectedEOF);
  }
  return ec.message();
}

namespace {

// A head that was read but cannot be served: a reply of the router's kind, then the close.
void refuse(headDecision& d, unsigned status, std::string_view body) {
  d.what = headDecision::kind::refused;
  d.close = true;
  writeRouterText(d.w, status, body);
}

}  // namespace

headDecision decideHead(const requestParser& p, beast::error_code headError,
                        const routeTable& routes, std::string_view token) {
  headDecision d;
  if (headError) {
    if (headError == http::error::header_limit) {
      refuse(d, 431, texts::headerTooLargeBody);
    } else if (p.unsupportedCoding) {
      refuse(d, 501, texts::unsupportedCodingBody);
    } else if (headError.category() ==
                   http::make_error_code(http::error::header_limit).category() &&
               headError != http::error::end_of_stream &&
               headError != http::error::partial_message) {
      refuse(d, 400, texts::badRequestBody);
    }
    // Otherwise the peer left or the deadline passed: silent. A head that could not be read
    // names no method to trust, so its refusal carries its body.
    return d;
  }
  d.headOnly = p.method == "HEAD";
  if (p.version >= 11 && !p.hasHost) {
    // Without Host an HTTP/1.1 request names no origin; it is refused as malformed framing is.
    refuse(d, 400, texts::badRequestBody);
    return d;
  }
  const routeDecision r = routeRequest(routes, p.method, p.target);
  if (r.target != nullptr && r.kind != routeDecision::outcome::redirect &&
      routes.indexOf(*r.target) < maxRoutes) {
    d.routeSlot = routes.indexOf(*r.target);
    d.planning = r.target->planning;
  }
  if (r.kind != routeDecision::outcome::handle) {
    d.what = headDecision::kind::answered;
    writeRouterReply(d.w, routes, r, p.method);
    // A target of no form a route knows (CONNECT's among them) leaves the rest of the stream
    // with no sure meaning.
    d.close = r.kind == routeDecision::outcome::badTarget;
  } else if (r.target->gated && !tokenAccepted(token, p.authorization)) {
    d.what = headDecision::kind::answered;
    writeUnauthorized(d.w);
  } else {
    d.what = headDecision::kind::handled;
    d.target = r.target;
  }
  return d;
}

replyFraming frameReply(const headDecision& d, const requestParser& p, bool bodyFailed,
                        bool draining) {
  if (d.what == headDecision::kind::refused) return {true, false, d.headOnly};
  // A body left unread, or refused on its way in, leaves the stream unframed.
  const bool close = !p.keep_alive() || !p.is_done() || d.close || bodyFailed || draining;
  return {close, !close && p.version == 10, d.headOnly};
}

// A second traceparent makes the context ambiguous, and a tracestate is meaningless without its
// traceparent.
traceContext traceContextOf(const requestParser& p) {
  if (p.traceparentFields != 1 || !validTraceparent(p.traceparent)) return {};
  return {p.traceparent, forwardableTracestate(p.tracestate) ? std::string_view(p.tracestate)
                                                             : std::string_view()};
}

namespace {

void writeRequestLine(logger& log, const exchangeRecord& x, const requestParser& p, unsigned status,
                      std::chrono::microseconds took) {
  std::string_view path = p.target;
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const std::string statusText = std::to_string(status);
  const std::string in = std::to_string(x.bytesIn);
  const std::string out = std::to_string(x.bytesOut);
  const std::string ms = formatMillis(took);
  std::array<logAttr, 8 + logNotes::capacity> attrs{{{"method", p.method},
                                                     {"path", path},
                                                     {"status", statusText},
                                                     {"bytesIn", in},
                                                     {"bytesOut", out},
                                                     {"durationMs", ms},
                                                     {"requestId", x.id.view()}}};
  std::size_t n = 7;
  for (std::size_t i = 0; i < x.notes.size(); ++i) attrs[n++] = x.notes.at(i);
  // Only for callers that send a trace context: the line of every other caller stays as it was.
  if (!x.traceHeaders.traceparent.empty()) {
    attrs[n++] = {"traceId", traceIdOf(x.traceHeaders.traceparent)};
  }
  log.write(logLevel::info, texts::requestEvent, std::span<const logAttr>(attrs.data(), n));
}

}  // namespace

void noteExchange(requestSeries& m, logger* accessLog, const exchangeRecord& x,
                  const requestParser& p, unsigned status) {
  const auto took = elapsedSince(x.started);
  m.requests[x.routeSlot][statusSlot(status)].add();
  if (x.planning) m.latency[x.routeSlot].observe(took);
  if (accessLog != nullptr) writeRequestLine(*accessLog, x, p, status, took);
}

}  // namespace zedored

#include "http/exchange.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/texts.hpp"
#include "http/gate.hpp"
#include "http/router.hpp"

namespace zedored {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Empty lines skipped before a request line; beyond them the bytes are the request's.
constexpr int maxEmptyLines = 4;

// The length of the empty line at the front of s: CR LF or a bare LF; 0 when none is.
std::size_t emptyLineAt(std::string_view s) {
  if (s.starts_with('\n')) return 1;
  return s.starts_with("\r\n") ? 2 : 0;
}

}  // namespace

bool requestIntake::noRequestYet(const beast::flat_buffer& buf) {
  std::string_view s(static_cast<const char*>(buf.data().data()), buf.size());
  for (int lines = 0; lines < maxEmptyLines; ++lines) {
    const std::size_t n = emptyLineAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return s.empty() || s == "\r";
}

bool requestIntake::wantsBytes() const {
  if (!parser_.is_header_done()) return true;
  return body_ && !parser_.is_done() && !body_->complete();
}

std::size_t requestIntake::feed(beast::flat_buffer& buf, beast::error_code& ec) {
  ec = {};
  std::size_t parsed = 0;
  if (skipEmptyLines(buf, parsed)) {
    ec = http::error::need_more;
    return parsed;
  }
  while (wantsBytes()) {
    const std::size_t held = heldHead_;
    if (buf.size() == held) {
      ec = http::error::need_more;
      break;
    }
    const bool inHead = !parser_.is_header_done();
    const std::size_t used = parser_.put(buf.data() + held, ec);
    parsed += used;
    if (inHead && ec == http::error::need_more) {
      heldHead_ += used;
      refuseBareLineFeed(buf, ec, parsed);
      break;
    }
    buf.consume(held + used);
    heldHead_ = 0;
    if (ec || used == 0) break;
  }
  return parsed;
}

// Old clients send an empty line after a body, so one before a request line is skipped, and a
// few more, ended by CR LF or a bare LF alike: an empty line carries nothing a split could hide.
// More than a few is no client's habit; those are left to the parser, which refuses them. True
// when buf holds a CR alone, which the next byte decides.
bool requestIntake::skipEmptyLines(beast::flat_buffer& buf, std::size_t& parsed) {
  while (!parser_.got_some() && emptyLines_ < maxEmptyLines && buf.size() != 0) {
    const std::string_view s(static_cast<const char*>(buf.data().data()), buf.size());
    if (s == "\r") return true;
    const std::size_t line = emptyLineAt(s);
    if (line == 0) break;
    buf.consume(line);
    parsed += line;
    ++emptyLines_;
  }
  return false;
}

// Beast takes up a head it has seen part of again only once CR LF CR LF has come, so a head whose
// lines end in bare LFs would wait in silence for its deadline, though the same bytes in one read
// are refused at once. A bare LF is faulty wherever a head holds it: once one has come, the head
// so far is parsed afresh in one piece, as one read would have brought it, so that the refusal
// and what the request line and the reply take of the head do not depend on the split (the
// parsed part of the head stays in buf for this). Beast may want up to seven more bytes before it
// judges a byte of the head (it takes a version's eight at once); as many stand in for the bytes
// still to come, so a bare LF that came last is judged now. They decide nothing: the fault lies
// at the LF, before them.
void requestIntake::refuseBareLineFeed(beast::flat_buffer& buf, beast::error_code& ec,
                                       std::size_t& parsed) {
  const std::string_view head(static_cast<const char*>(buf.data().data()), buf.size());
  bool bare = false;
  for (std::size_t at = scannedHead_; !bare; ++at) {
    at = head.find('\n', at);
    if (at == std::string_view::npos) break;
    bare = at == 0 || head[at - 1] != '\r';
  }
  scannedHead_ = head.size();
  if (!bare) return;
  constexpr std::string_view lookAhead = "       ";
  std::string whole;
  whole.reserve(head.size() + lookAhead.size());
  whole.append(head).append(lookAhead);
  requestParser fresh(headerLimit_);
  const std::size_t taken = std::min(fresh.put(asio::buffer(whole), ec), head.size());
  parser_ = std::move(fresh);
  if (ec == http::error::need_more) ec = http::error::bad_line_ending;
  if (taken > heldHead_) parsed += taken - heldHead_;
  buf.consume(taken);
  heldHead_ = 0;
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
  parser_.sendBodyTo(&*body_);
}

requestBody requestIntake::takeBody(beast::flat_buffer& buf) {
  parser_.sendBodyTo(nullptr);
  const bool ended = body_->ended();
  requestBody b = body_->take();
  if (ended) skipBuffered(buf);
  return b;
}

void requestIntake::skipBuffered(beast::flat_buffer& buf) {
  parser_.sendBodyTo(nullptr);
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

headDecision decideHead(const requestHead& h, beast::error_code headError, const routeTable& routes,
                        std::string_view token) {
  headDecision d;
  if (headError) {
    if (headError == http::error::header_limit) {
      refuse(d, 431, texts::headerTooLargeBody);
    } else if (h.unsupportedCoding) {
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
  d.headOnly = h.method == "HEAD";
  if ((h.version >= 11 && h.hostFields == 0) || h.hostFields > 1 || !h.hostValid) {
    // Without Host an HTTP/1.1 request names no origin, and with two, or with one that is not a
    // host, no request names one surely: each is refused as malformed framing is.
    refuse(d, 400, texts::badRequestBody);
    return d;
  }
  const routeDecision r = routeRequest(routes, h.method, h.target);
  if (r.target != nullptr && r.kind != routeDecision::outcome::redirect &&
      routes.indexOf(*r.target) < maxRoutes) {
    d.routeSlot = routes.indexOf(*r.target);
    d.timed = r.target->timed;
  }
  if (r.target != nullptr && r.kind != routeDecision::outcome::redirect) {
    d.cors = r.target->cors.get();
    d.preflight = r.kind == routeDecision::outcome::preflight;
  }
  if (r.kind != routeDecision::outcome::handle) {
    d.what = headDecision::kind::answered;
    writeRouterReply(d.w, routes, r, h.method);
    // A target of no form a route knows (CONNECT's among them) leaves the rest of the stream
    // with no sure meaning.
    d.close = r.kind == routeDecision::outcome::badTarget;
  } else if (r.target->gated && !tokenAccepted(token, h.authorization)) {
    d.what = headDecision::kind::answered;
    writeUnauthorized(d.w);
  } else {
    d.what = headDecision::kind::handled;
    d.target = r.target;
  }
  return d;
}

void addCorsHeaders(headDecision& d, const requestHead& h) {
  if (d.cors == nullptr) return;
  addCorsHeaders(d.w, *d.cors, {h.origin, h.originFields}, d.preflight);
}

replyFraming frameReply(const headDecision& d, const requestParser& p, bool bodyFailed,
                        bool draining) {
  if (d.what == headDecision::kind::refused) return {true, false, d.headOnly};
  // A body left unread, or refused on its way in, leaves the stream unframed.
  const bool close = !p.keep_alive() || !p.is_done() || d.close || bodyFailed || draining;
  return {close, !close && p.head().version == 10, d.headOnly};
}

// A second traceparent makes the context ambiguous, and a tracestate is meaningless without its
// traceparent.
traceContext traceContextOf(const requestHead& h) {
  if (h.traceparentFields != 1) return {};
  auto parent = forwardedTraceparent(h.traceparent);
  if (!parent) return {};
  return {parent, forwardableTracestate(h.tracestate) ? std::string_view(h.tracestate)
                                                      : std::string_view()};
}

namespace {

void writeRequestLine(logger& log, const exchangeRecord& x, const requestHead& h, unsigned status,
                      std::chrono::microseconds took) {
  std::string_view path = h.target;
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const std::string statusText = std::to_string(status);
  const std::string in = std::to_string(x.bytesIn);
  const std::string out = std::to_string(x.bytesOut);
  const std::string ms = formatMillis(took);
  std::array<logAttr, 8 + logNotes::capacity> attrs{{{"method", h.method},
                                                     {"path", path},
                                                     {"status", statusText},
                                                     {"bytesIn", in},
                                                     {"bytesOut", out},
                                                     {"durationMs", ms},
                                                     {"requestId", x.id.view()}}};
  std::size_t n = 7;
  if (x.notes != nullptr) {
    for (std::size_t i = 0; i < x.notes->size(); ++i) attrs[n++] = x.notes->at(i);
  }
  // Only for callers that send a trace context: the line of every other caller stays as it was.
  if (x.traceHeaders.traceparent) {
    attrs[n++] = {"traceId", traceIdOf(x.traceHeaders.traceparent->view())};
  }
  log.write(logLevel::info, texts::requestEvent, std::span<const logAttr>(attrs.data(), n));
}

}  // namespace

void noteExchange(requestSeries& m, logger* accessLog, const exchangeRecord& x,
                  const requestHead& h, unsigned status) {
  const auto took = elapsedSince(x.started);
  m.requests[x.routeSlot][statusSlot(status)].add();
  if (x.timed) m.latency[x.routeSlot].observe(took);
  if (accessLog != nullptr) writeRequestLine(*accessLog, x, h, status, took);
}

}  // namespace zedored

#pragma once
// One request's exchange without its socket: the order in which its bytes are taken, what its
// head decides (faulty framing refused, the router's and the gate's own answers, or the handler),
// whether the connection outlives its reply, and the counts and the log line it leaves. The
// session moves bytes, keeps deadlines and runs the handler; it decides none of this.
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "base/trace_context.hpp"
#include "http/body_reader.hpp"
#include "http/reply.hpp"
#include "http/request_id.hpp"
#include "http/request_parser.hpp"
#include "http/request_series.hpp"
#include "http/route.hpp"

namespace zedored {

// A request's bytes in the order they are taken: the head, then, once its route asks for it,
// the body up to the end of its first JSON value; what is left of a body is skipped as far as it
// is already buffered, so the connection stays usable without reading the socket.
class requestIntake {
 public:
  explicit requestIntake(std::size_t headerLimit)
      : parser_(headerLimit), headerLimit_(headerLimit) {}
  requestIntake(const requestIntake&) = delete;
  requestIntake& operator=(const requestIntake&) = delete;

  const requestParser& parser() const { return parser_; }

  // buf holds nothing of a request yet: no byte, or only empty lines that may come before a
  // request line (a CR last may begin one more). The connection is still idle.
  static bool noRequestYet(const boost::beast::flat_buffer& buf);

  // The head is not complete yet, or (after readBody) the body is neither done nor all that
  // is needed of it.
  bool wantsBytes() const;
  // Parses what buf holds as far as wantsBytes goes; what was parsed leaves buf, though the part
  // of a head already parsed stays until the whole head is. A few empty lines before the request
  // line are taken and skipped. need_more: the bytes buf holds are not enough. Yields the bytes
  // taken.
  std::size_t feed(boost::beast::flat_buffer& buf, boost::beast::error_code& ec);
  // The peer sent its last byte: end_of_stream when nothing of a request came, partial_message
  // when the request was cut short.
  void feedEof(boost::beast::error_code& ec);

  // From now on body bytes are gathered, within limit.
  void readBody(std::size_t limit);
  bool readingBody() const { return body_.has_value(); }
  // What was gathered, for the handler; what is buffered beyond an ended value is skipped.
  requestBody takeBody(boost::beast::flat_buffer& buf);
  // What is buffered of a body nobody reads is skipped.
  void skipBuffered(boost::beast::flat_buffer& buf);

 private:
  void refuseBareLineFeed(boost::beast::flat_buffer& buf, boost::beast::error_code& ec,
                          std::size_t& parsed);
  bool skipEmptyLines(boost::beast::flat_buffer& buf, std::size_t& parsed);

  requestParser parser_;
  std::optional<firstValueBody> body_;
  std::size_t headerLimit_;
  std::size_t heldHead_ = 0;     // head bytes parsed and still at the front of buf
  std::size_t scannedHead_ = 0;  // head bytes at the front of buf searched for a bare LF
  int emptyLines_ = 0;           // skipped before the request line
};

// Why a body could not be read, as its handler reports it: from the error of the read that
// failed (aborted: a deadline of the body's passed).
std::string bodyReadFailure(boost::beast::error_code ec);

// What a head leads to before any byte of its body is read.
struct headDecision {
  enum class kind {
    silent,    // the peer left or a deadline passed within the head: nothing to answer
    refused,   // the head itself is faulty: answered, then the connection ends
    answered,  // the router or the gate answers with w
    handled,   // the handler of target answers
  } what = kind::silent;
  reply w;
  const route* target = nullptr;
  bool close = false;     // what follows this request has no sure meaning
  bool headOnly = false;  // the reply goes out without its body (HEAD)
  std::size_t routeSlot = unmatchedRoute;
  bool timed = false;
  const corsPolicy* cors = nullptr;  // the route's, for every reply it gets (addCorsHeaders)
  bool preflight = false;
};

// headError: how reading the head ended (none when it is complete).
headDecision decideHead(const requestHead& h, boost::beast::error_code headError,
                        const routeTable& routes, std::string_view token);

// The CORS headers of the reply d settled on, when its route has a policy.
void addCorsHeaders(headDecision& d, const requestHead& h);

// How a reply goes out.
struct replyFraming {
  bool close = false;        // the connection ends with this reply
  bool keepAlive10 = false;  // an HTTP/1.0 peer is told the connection stays
  bool headOnly = false;
};

// bodyFailed: the handler's body could not be read; draining: the server shuts down.
replyFraming frameReply(const headDecision& d, const requestParser& p, bool bodyFailed,
                        bool draining);

// The caller's trace context, when its traceparent is one valid field.
traceContext traceContextOf(const requestHead& h);

// What the counters and the request log keep of one exchange.
struct exchangeRecord {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  requestId id;
  std::size_t routeSlot = unmatchedRoute;
  bool timed = false;
  const logNotes* notes = nullptr;  // the handler's, for the request line
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  traceContext traceHeaders;
};

// Counts the exchange and, with a request log, writes its line.
void noteExchange(requestSeries& m, logger* accessLog, const exchangeRecord& x,
                  const requestHead& h, unsigned status);

}  // namespace zedored

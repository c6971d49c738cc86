#pragma once
// W3C Trace Context (traceparent, tracestate) as a caller sends it. The service takes no part in
// the trace itself: it hands the caller's context on to its model calls, so a provider that
// traces sees the caller's trace, and names the trace in its request log line.
#include <string_view>

namespace zedored {

// traceparent: version "-" trace-id "-" parent-id "-" flags, lower-case hex, neither id all
// zeros, version ff refused. Version 00 is exactly 55 bytes; a later version may carry more
// after a "-", which is kept.
bool validTraceparent(std::string_view value);

// The 32 hex digits of a valid traceparent's trace-id.
inline std::string_view traceIdOf(std::string_view traceparent) {
  return traceparent.substr(3, 32);
}

// tracestate as received (several fields joined by ","), forwarded only beside a valid
// traceparent and only when it is printable ASCII within the 512 bytes every hop must keep.
bool forwardableTracestate(std::string_view value);

// What one request forwards; both empty when the caller sent no valid traceparent.
struct traceContext {
  std::string_view traceparent;
  std::string_view tracestate;
};

}  // namespace zedored

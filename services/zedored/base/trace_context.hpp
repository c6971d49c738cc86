#pragma once
// W3C Trace Context (traceparent, tracestate) as a caller sends it. The service takes no part in
// the trace itself: it hands the caller's context on to its model calls, so a provider that
// traces sees the caller's trace, and names the trace in its request log line.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zedored {

// A traceparent of version 00: 55 bytes.
struct traceparent00 {
  static constexpr std::size_t size = 55;  // 2 + 1 + 32 + 1 + 16 + 1 + 2
  std::array<char, size> bytes{};
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
};

// What a valid traceparent is handed on as; nullopt for one that is not valid. Valid: version
// "-" trace-id "-" parent-id "-" flags, lower-case hex, neither id all zeros, version ff
// refused. Version 00 is exactly 55 bytes and goes on as it came. A later version may carry
// more after a "-"; only the fields version 00 knows are read, and they go on as version 00,
// so what a version this service does not know added never reaches the provider.
std::optional<traceparent00> forwardedTraceparent(std::string_view value);

// The 32 hex digits of a valid traceparent's trace-id.
inline std::string_view traceIdOf(std::string_view traceparent) {
  return traceparent.substr(3, 32);
}

// tracestate as received (several fields joined by ","), forwarded only beside a valid
// traceparent and only when it is a valid list: 1 to 32 key=value members with distinct keys
// (empty members allowed), within the 512 bytes every hop must keep. Anything else is dropped
// whole, as the trace's vendors could not parse it either.
bool forwardableTracestate(std::string_view value);

// What one request forwards; nothing when the caller sent no valid traceparent.
struct traceContext {
  std::optional<traceparent00> traceparent;
  std::string_view tracestate;
};

}  // namespace zedored

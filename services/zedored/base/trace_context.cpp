/*
 * Checks the two trace headers by form alone, reading traceparent's fields at fixed offsets
 * without copying.
 */
#include "base/trace_context.hpp"

namespace zedored {

namespace {

bool lowerHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

bool validTraceparent(std::string_view v) {
  constexpr std::size_t size00 = 55;  // 2 + 1 + 32 + 1 + 16 + 1 + 2
  // The size test comes first because it makes the indexing below valid; the dashes follow from
  // the field widths, 35 being 3 + 32.
  if (v.size() < size00 || v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
  const std::string_view version = v.substr(0, 2);
  const std::string_view traceId = v.substr(3, 32);
  const std::string_view parentId = v.substr(36, 16);
  const std::string_view flags = v.substr(53, 2);
  if (!lowerHex(version) || version == "ff" || !lowerHex(traceId) || !lowerHex(parentId) ||
      !lowerHex(flags) || allZeros(traceId) || allZeros(parentId)) {
    return false;
  }
  if (version == "00") return v.size() == size00;
  // Longer than 55 here, so index 55 exists.
  return v.size() == size00 || v[size00] == '-';
}

bool forwardableTracestate(std::string_view v) {
  if (v.empty() || v.size() > 512) return false;
  for (const char c : v) {
    // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7e where it is
    // not.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace zedored

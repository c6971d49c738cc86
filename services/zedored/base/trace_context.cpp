/*
 * Checks a caller's trace headers and decides what may be passed on. forwardedTraceparent
 * validates by fixed offsets and returns its own 55-byte copy, rewritten as version 00 when the
 * caller's version is later. forwardableTracestate only answers yes or no, walking the
 * comma-separated list with the key and value checks below. Neither keeps state between calls, and
 * malformed input yields nullopt or false.
 */
#include "base/trace_context.hpp"

#include <algorithm>
#include <array>

namespace zedored {

namespace {

bool lowerHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

bool lcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool keyChar(char c) {
  return lcAlpha(c) || digit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// lcalpha 0*255(keychar), or tenant-id "@" system-id: (lcalpha / DIGIT) 0*240(keychar) "@"
// lcalpha 0*13(keychar).
bool validKey(std::string_view k) {
  const auto at = k.find('@');
  const std::string_view tenant = at == std::string_view::npos ? k : k.substr(0, at);
  const bool multiTenant = at != std::string_view::npos;
  if (tenant.empty() || tenant.size() > (multiTenant ? 241u : 256u)) return false;
  if (!(lcAlpha(tenant[0]) || (multiTenant && digit(tenant[0])))) return false;
  if (!std::all_of(tenant.begin() + 1, tenant.end(), keyChar)) return false;
  if (!multiTenant) return true;
  const std::string_view system = k.substr(at + 1);
  return !system.empty() && system.size() <= 14 && lcAlpha(system[0]) &&
         std::all_of(system.begin() + 1, system.end(), keyChar);
}

// 0*255(%x20 / nblk-chr) nblk-chr, where nblk-chr is any printable but "," and "=".
bool validValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<traceparent00> forwardedTraceparent(std::string_view v) {
  constexpr std::size_t size00 = traceparent00::size;
  // The length test must come first, as it makes the fixed indexes after it valid. The dashes at
  // 2, 35 and 52 frame 2, 32 and 16 hex digits, with the flags at 53 and 54.
  if (v.size() < size00 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  const std::string_view version = v.substr(0, 2);
  const std::string_view traceId = v.substr(3, 32);
  const std::string_view parentId = v.substr(36, 16);
  const std::string_view flags = v.substr(53, 2);
  if (!lowerHex(version) || version == "ff" || !lowerHex(traceId) || !lowerHex(parentId) ||
      !lowerHex(flags) || allZeros(traceId) || allZeros(parentId)) {
    return std::nullopt;
  }
  traceparent00 out;
  std::copy_n(v.begin(), size00, out.bytes.begin());
  if (version == "00") {
    if (v.size() != size00) return std::nullopt;
    return out;
  }
  // The size is at least 55 here, so a different size means more text, which has to be set off by
  // a dash at index 55.
  if (v.size() != size00 && v[size00] != '-') return std::nullopt;
  // Of a later version's flags only the sampled bit has a meaning known here.
  const bool sampled = ((flags[1] >= 'a' ? flags[1] - 'a' + 10 : flags[1] - '0') & 1) != 0;
  out.bytes[0] = '0';
  out.bytes[1] = '0';
  out.bytes[53] = '0';
  out.bytes[54] = sampled ? '1' : '0';
  return out;
}

bool forwardableTracestate(std::string_view v) {
  constexpr std::size_t maxMembers = 32;
  if (v.size() > 512) return false;
  // The keys are views into the caller's text; remove_prefix moves only v, so they stay valid
  // through the loop.
  std::array<std::string_view, maxMembers> keys;
  std::size_t members = 0;
  while (true) {
    const auto comma = v.find(',');
    const std::string_view member = trimmed(v.substr(0, comma));
    if (!member.empty()) {
      const auto eq = member.find('=');
      // The count is tested before the key is stored, so a 33rd member is refused instead of
      // written past the array. Empty members do not count towards the 32.
      if (eq == std::string_view::npos || members == maxMembers) return false;
      const std::string_view key = member.substr(0, eq);
      // The split is at the first "=", so a further one lands in the value and validValue refuses
      // it.
      if (!validKey(key) || !validValue(member.substr(eq + 1))) return false;
      if (std::find(keys.begin(), keys.begin() + members, key) != keys.begin() + members) {
        return false;
      }
      keys[members++] = key;
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  // An empty value or one of commas and blanks alone, such as " , ", has no member and is not
  // forwarded.
  return members > 0;
}

}  // namespace zedored

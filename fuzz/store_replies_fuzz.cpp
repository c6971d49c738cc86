// What the shared store sends back, as arbitrary bytes: the reply reader gives the same replies
// however the stream is split (the split points come from the input), never more bytes than it
// was fed, and what it yields, taken as a cache entry or an Idempotency-Key record, is either
// refused or holds what the service relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/shared_plans.hpp"
#include "store/resp.hpp"

using namespace zedored;

namespace {

// Replies of the stream fed in the given pieces; the flag: the reader refused the stream.
std::vector<storeReply> readAll(std::string_view stream, std::span<const std::size_t> cuts,
                                bool& refused) {
  respReader reader(1u << 20);
  std::vector<storeReply> out;
  std::size_t at = 0;
  refused = false;
  for (std::size_t i = 0; i <= cuts.size() && !refused; ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    if (!reader.feed(stream.substr(at, end - at)).ok()) {
      refused = true;
      break;
    }
    at = end;
    for (;;) {
      auto r = reader.next();
      if (!r.ok()) {
        refused = true;
        break;
      }
      if (!r->has_value()) break;
      out.push_back(std::move(**r));
    }
  }
  return out;
}

bool same(const storeReply& a, const storeReply& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer) return false;
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  return true;
}

void checkAsStored(const storeReply& r) {
  if (r.kind != storeReply::type::text) {
    for (const auto& item : r.items) checkAsStored(item);
    return;
  }
  for (const planEndpoint which : {planEndpoint::atomize, planEndpoint::extend}) {
    if (validCachedBody(which, r.text) && (r.text.empty() || r.text.back() != '\n')) std::abort();
  }
  if (const auto rec = decodeRecord(r.text)) {
    const auto again = decodeRecord(encodeRecord(*rec));
    if (!again || again->done != rec->done || again->fingerprint != rec->fingerprint ||
        again->status != rec->status || again->body != rec->body ||
        again->headers.size() != rec->headers.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: how many of the next bytes are split points.
  const std::size_t n = data[0] % 8;
  if (size < 1 + n) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = stream.empty() ? 0 : data[1 + i] * stream.size() / 256;
    cuts.push_back(cuts.empty() ? c : std::max(c, cuts.back()));
  }
  bool refusedWhole = false;
  bool refusedSplit = false;
  const auto whole = readAll(stream, {}, refusedWhole);
  const auto split = readAll(stream, cuts, refusedSplit);
  // A stream refused is refused however it came; up to the fault the replies agree.
  if (refusedWhole != refusedSplit) std::abort();
  if (!refusedWhole && whole.size() != split.size()) std::abort();
  for (std::size_t i = 0; i < std::min(whole.size(), split.size()); ++i) {
    if (!same(whole[i], split[i])) std::abort();
  }
  for (const auto& r : whole) checkAsStored(r);
  return 0;
}

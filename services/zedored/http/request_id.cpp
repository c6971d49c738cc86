/*
 * Chooses between viewing the caller's id and generating one. Only the first case sets caller_,
 * and that pointer tells view() which storage to read.
 */
#include "http/request_id.hpp"

#include <sys/random.h>

#include <algorithm>
#include <random>

namespace zedored {

bool usableRequestId(std::string_view v) {
  if (v.empty() || v.size() > requestId::maxSize) return false;
  // Spaces and control characters fail, so an accepted id cannot break a header line. Bytes from
  // 0x80 up fail whether char is signed or not.
  return std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

requestId requestId::of(std::string_view caller) {
  if (!usableRequestId(caller)) return fresh();
  requestId id;
  id.caller_ = caller.data();
  id.size_ = static_cast<std::uint8_t>(caller.size());
  return id;
}

namespace {

// One generator per loop thread, seeded from the kernel: ids need to be unique, not secret.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 g = [] {
    std::uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = std::random_device{}();
      seed[1] = std::random_device{}();
    }
    // seed_seq keeps 32 bits of each value, so both halves of each word are passed.
    std::seed_seq s{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(s);
  }();
  return g;
}

}  // namespace

requestId requestId::fresh() {
  static constexpr char hex[] = "0123456789abcdef";
  requestId id;
  std::size_t at = 0;
  for (int half = 0; half < 2; ++half) {
    std::uint64_t v = generator()();
    // Takes the lowest four bits first: a value ending in 0x1a starts with "a1".
    for (int i = 0; i < 16; ++i, v >>= 4) id.fresh_[at++] = hex[v & 0xf];
  }
  id.size_ = 32;
  return id;
}

}  // namespace zedored

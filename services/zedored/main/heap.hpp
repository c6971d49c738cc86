#pragma once
// How the process keeps and returns heap memory. Large replies come and go with every large
// ticket, so their blocks stay in the heap while requests flow; once the loops fall idle, the
// free pages go back to the system.
#include <cstdint>

#include "http/listener.hpp"

namespace zedored {

// Blocks up to this size come from the heap rather than from a mapping of their own, so a reply
// of several MiB is not mapped and faulted in afresh each time.
inline constexpr int heapMappingThreshold = 32 << 20;
// Free memory at the heap's top kept while requests come and go.
inline constexpr int keptTrimThreshold = 128 << 20;
// The threshold while the heap is trimmed: low enough that freeing topBlockSize shrinks an arena.
inline constexpr int trimmingThreshold = 128 << 10;
inline constexpr int topBlockSize = 256 << 10;

// Sets the thresholds above; called once, before the loops start.
void keepLargeBlocks();

// Gives the heap's free pages back to the system. malloc_trim alone leaves the free top of each
// loop thread's arena resident, so each loop, with the trim threshold lowered for the moment,
// frees a block at its arena's top, which shrinks it.
void giveMemoryBack(loopPool& pool);

// Trims once the loops have been idle for a whole tick after a burst: no request started or
// ended since the tick before, and some did since the last trim.
class idleTrimmer {
 public:
  explicit idleTrimmer(loopPool& pool) : pool_(pool), seen_(pool.activity()), trimmedAt_(seen_) {}
  void tick();

 private:
  loopPool& pool_;
  std::uint64_t seen_;
  std::uint64_t trimmedAt_;
};

}  // namespace zedored

#include "main/heap.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace zedored {

namespace {

// Idle loops answer at once; a loop busy with a long plan is not waited for, so a signal that
// arrives meanwhile is taken at the next tick.
constexpr auto idleLoopBound = std::chrono::milliseconds(200);

}  // namespace

void keepLargeBlocks() {
  mallopt(M_MMAP_THRESHOLD, heapMappingThreshold);
  mallopt(M_TRIM_THRESHOLD, keptTrimThreshold);
}

void giveMemoryBack(loopPool& pool) {
  struct progress {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
  };
  // Shared, since a busy loop may run its part after this function has returned.
  const auto state = std::make_shared<progress>();
  mallopt(M_TRIM_THRESHOLD, trimmingThreshold);
  const auto loops = pool.contexts();
  for (auto* io : loops) {
    boost::asio::post(*io, [state] {
      // Through a volatile pointer, or the compiler drops the pair.
      void* volatile block = std::malloc(topBlockSize);
      std::free(block);
      std::lock_guard lock(state->mu);
      ++state->done;
      state->cv.notify_one();
    });
  }
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, idleLoopBound, [&] { return state->done == loops.size(); });
  }
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, keptTrimThreshold);
}

void idleTrimmer::tick() {
  const std::uint64_t now = pool_.activity();
  if (now == seen_ && now != trimmedAt_) {
    giveMemoryBack(pool_);
    trimmedAt_ = now;
  }
  seen_ = now;
}

}  // namespace zedored

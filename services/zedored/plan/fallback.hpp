#pragma once
// Deterministic plans made from the ticket alone, for when the model cannot be used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plan/records.hpp"

namespace zedored {

// v × 10000 + 0.5, truncated toward zero, ÷ 10000: half-up for non-negative values.
double round4(double v);

// Up to the first line feed, then cut to max bytes (a multi-byte character may be split).
std::string_view firstLine(std::string_view s, std::size_t max);

// Bounds on the deterministic split, so that no ticket can make a reply exhaust memory.
inline constexpr std::int64_t maxFallbackTasks = 10'000;
inline constexpr std::size_t maxFallbackPlanBytes = 32u << 20;

// The task count for bounds minT and maxT before any cap: (minT + maxT) / 2 with the sum
// wrapping in 64 bits, 3 when that is not positive.
std::int64_t fallbackTaskCount(std::int64_t minT, std::int64_t maxT);

// The count actually used for this ticket: capped by maxFallbackTasks and so that the plan, as
// its reply (escapes and punctuation included) and in memory, stays within maxFallbackPlanBytes;
// never below 1.
std::int64_t cappedTaskCount(const derodizEequest& req, std::int64_t n);

// The tasks' descriptions view req's (DescriptionTail): the plan lives no longer than req.
std::vector<subTask> fallbackAtomize(const derodizEequest& req, std::int64_t minT,
                                     std::int64_t maxT);
subTask fallbackExtend(const derodizEequest& req);

// The sentence a split of `made` tasks adds to its notes, empty when it was not capped.
std::string fallbackCapNote(std::size_t made, std::int64_t minT, std::int64_t maxT);

}  // namespace zedored

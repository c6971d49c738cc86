#pragma once
#include <vector>

#include "plan/records.hpp"

namespace zedored {

// Rescales the coefficients to four-decimal shares summing to exactly 1, the rounding remainder
// going to the first largest task. Where that would leave any task nothing (a tiny coefficient
// beside large ones) or the largest task less (large plans), each task gets 0.0001 and the rest
// goes by the largest remainder of the exact shares; past 10,000 tasks there is no minimum and
// some tasks get 0. An empty list is left alone.
void normalizeSum(std::vector<subTask>& tasks);

}  // namespace zedored

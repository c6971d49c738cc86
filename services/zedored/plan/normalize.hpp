#pragma once
#include <vector>

#include "plan/records.hpp"

namespace zedored {

// Rescales the coefficients to four-decimal shares summing to 1 (exactly so up to 141 tasks),
// the rounding remainder going to the first largest task. An empty list is left alone.
void normalizeSum(std::vector<subTask>& tasks);

}  // namespace zedored

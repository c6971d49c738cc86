#include "plan/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plan/fallback.hpp"

namespace zedored {

namespace {

constexpr std::int64_t unitsPerWhole = 10'000;

std::int64_t units(double c) { return std::llround(c * unitsPerWhole); }

// Whole ten-thousandths by the largest remainder of the exact shares, ties to the earlier task.
// Each task first gets `floor` units (1 when there are enough to go round, else 0). shares must
// hold at least one positive value; negative ones count as nothing.
void distributeUnits(std::vector<subTask>& tasks, const std::vector<double>& shares) {
  const auto n = static_cast<std::int64_t>(tasks.size());
  const std::int64_t floor = n <= unitsPerWhole ? 1 : 0;
  const std::int64_t spare = unitsPerWhole - floor * n;
  double weight = 0;
  for (double s : shares) weight += std::max(s, 0.0);
  std::vector<std::int64_t> got(tasks.size(), floor);
  std::vector<double> rest(tasks.size());
  std::int64_t given = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const double quota = std::max(shares[i], 0.0) / weight * static_cast<double>(spare);
    const double whole = std::floor(quota);
    got[i] += static_cast<std::int64_t>(whole);
    rest[i] = quota - whole;
    given += static_cast<std::int64_t>(whole);
  }
  std::vector<std::size_t> order(tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rest[a] > rest[b]; });
  // Rounding of the quotas can leave the whole parts a unit off either way; this settles it.
  for (std::size_t k = 0; given < spare; k = (k + 1) % order.size(), ++given) ++got[order[k]];
  for (std::size_t k = order.size(); given > spare;) {
    k = (k == 0 ? order.size() : k) - 1;
    if (got[order[k]] > floor) {
      --got[order[k]];
      --given;
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].EffortCoefficient =
        static_cast<double>(got[i]) / static_cast<double>(unitsPerWhole);
  }
}

}  // namespace

void normalizeSum(std::vector<subTask>& tasks) {
  if (tasks.empty()) return;
  // The order of the arithmetic is part of the result: the last digit depends on it.
  double sum = 0;
  for (const auto& t : tasks) sum += t.EffortCoefficient;
  if (sum <= 0) {
    const double equal = 1.0 / static_cast<double>(tasks.size());
    for (auto& t : tasks) t.EffortCoefficient = equal;
    sum = 1;
  }
  // Finite coefficients near the largest double can overflow their sum: they are then summed
  // as fractions of the largest one. Dividing by 1 changes nothing, so other plans keep their bytes.
  double scale = 1;
  if (std::isinf(sum)) {
    scale = 0;
    for (const auto& t : tasks) scale = std::max(scale, t.EffortCoefficient);
    sum = 0;
    for (const auto& t : tasks) sum += t.EffortCoefficient / scale;
  }
  std::vector<double> shares(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    shares[i] = tasks[i].EffortCoefficient / scale / sum;
  }

  double total = 0;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const double c = round4(shares[i]);
    tasks[i].EffortCoefficient = c;
    total += c;
    if (c > tasks[largest].EffortCoefficient) largest = i;
  }
  tasks[largest].EffortCoefficient = round4((1 + tasks[largest].EffortCoefficient) - total);

  // Past about 141 tasks the other shares' rounding can exceed the whole, leaving the largest
  // task nothing or less and the sum at 1.0001; and a task far smaller than the rest (a model's
  // 0.00004 beside 1) rounds to nothing. Such plans are shared out again, each task keeping a
  // share where there are enough ten-thousandths to go round.
  std::int64_t sumUnits = 0;
  std::int64_t leastUnits = unitsPerWhole;
  for (const auto& t : tasks) {
    sumUnits += units(t.EffortCoefficient);
    leastUnits = std::min(leastUnits, units(t.EffortCoefficient));
  }
  const bool eachHasShare =
      leastUnits > 0 || static_cast<std::int64_t>(tasks.size()) > unitsPerWhole;
  if (tasks[largest].EffortCoefficient > 0 && sumUnits == unitsPerWhole && eachHasShare) return;
  distributeUnits(tasks, shares);
}

}  // namespace zedored

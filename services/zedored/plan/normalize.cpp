#include "plan/normalize.hpp"

#include "plan/fallback.hpp"

namespace zedored {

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
  double total = 0;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const double c = round4(tasks[i].EffortCoefficient / sum);
    tasks[i].EffortCoefficient = c;
    total += c;
    if (c > tasks[largest].EffortCoefficient) largest = i;
  }
  tasks[largest].EffortCoefficient = round4((1 + tasks[largest].EffortCoefficient) - total);
}

}  // namespace zedored

#include "plan/normalize.hpp"

#include <gtest/gtest.h>

namespace zedored {
namespace {

std::vector<subTask> withCoefficients(const std::vector<double>& cs) {
  std::vector<subTask> tasks;
  for (double c : cs) tasks.push_back(subTask{"t", "d", std::nullopt, c});
  return tasks;
}

std::vector<double> normalized(const std::vector<double>& cs) {
  auto tasks = withCoefficients(cs);
  normalizeSum(tasks);
  std::vector<double> out;
  for (const auto& t : tasks) out.push_back(t.EffortCoefficient);
  return out;
}

TEST(NormalizeSum, Table) {
  const std::pair<std::vector<double>, std::vector<double>> rows[] = {
      {{0.3333, 0.3333, 0.3333}, {0.3334, 0.3333, 0.3333}},
      {{2, 1, 1}, {0.5, 0.25, 0.25}},
      {{1, 3, 3}, {0.1429, 0.4285, 0.4286}},
      {{1, 1, 1, 3}, {0.1667, 0.1667, 0.1667, 0.4999}},
      {{0.5, 0.5, 0.5}, {0.3334, 0.3333, 0.3333}},
      {std::vector<double>(7, 0.1429), {0.1426, 0.1429, 0.1429, 0.1429, 0.1429, 0.1429, 0.1429}},
      {{42}, {1}},
      {{0.1, 0.6, 0.3}, {0.1, 0.6, 0.3}},
      {{0, 0}, {0.5, 0.5}},
      {{-1, 0.5}, {0.5, 0.5}},
  };
  for (const auto& [in, want] : rows) {
    const auto got = normalized(in);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
  }
}

TEST(NormalizeSum, LargePlansKeepTheirRoundingArtefacts) {
  auto got = normalized(std::vector<double>(155, 0.0065));
  EXPECT_DOUBLE_EQ(got[0], -0.0009);
  double sum = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i != 0) {
      EXPECT_DOUBLE_EQ(got[i], 0.0065);
    }
    sum += got[i];
  }
  EXPECT_NEAR(sum, 1.0001, 1e-9);

  got = normalized(std::vector<double>(20001, 0));
  EXPECT_DOUBLE_EQ(got[0], 1);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_DOUBLE_EQ(got[i], 0) << i;
}

TEST(NormalizeSum, EmptyListUntouched) {
  std::vector<subTask> none;
  normalizeSum(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zedored

#include "plan/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "plan/fallback.hpp"

namespace zedored {
namespace {

std::vector<subTask> withCoefficients(const std::vector<double>& cs) {
  std::vector<subTask> tasks;
  for (double c : cs) tasks.push_back(subTask{"t", "d", std::nullopt, c, {}});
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
      // A share that rounds to nothing takes the minimum from the largest.
      {{0.00004, 1}, {0.0001, 0.9999}},
      {{0.00004, 0.00004, 1},
       {0.0002, 0.0001, 0.9997}},  // the largest remainders, then the earlier
      {{0.5, 1e-9, 0.5}, {0.5, 0.0001, 0.4999}},
      {{-1, 2}, {0.0001, 0.9999}},
      // Finite coefficients whose sum overflows.
      {{1e308, 1e308}, {0.5, 0.5}},
      {{1.5e308, 0.5e308, 1e308, 1e308}, {0.375, 0.125, 0.25, 0.25}},
  };
  for (const auto& [in, want] : rows) {
    const auto got = normalized(in);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
  }
}

std::int64_t units(double c) { return std::llround(c * 10000); }

// What every plan must show: four-decimal shares in (0, 1] adding up to exactly 1.
void expectSoundShares(const std::vector<double>& got, const std::string& what) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_GT(got[i], 0) << what << " task " << i;
    ASSERT_LE(got[i], 1) << what << " task " << i;
    ASSERT_EQ(static_cast<double>(units(got[i])) / 10000, got[i]) << what << " task " << i;
    sum += units(got[i]);
  }
  EXPECT_EQ(sum, 10000) << what;
}

TEST(NormalizeSum, PlansThatRoundSoundlyKeepTheirRemainderOnTheLargestTask) {
  // 141 and 142 equal shares still leave the first task a positive remainder.
  auto got = normalized(std::vector<double>(141, 0.0071));
  EXPECT_DOUBLE_EQ(got[0], 0.006);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_DOUBLE_EQ(got[i], 0.0071) << i;
  got = normalized(std::vector<double>(142, 0.007));
  EXPECT_DOUBLE_EQ(got[0], 0.013);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_DOUBLE_EQ(got[i], 0.007) << i;
  // So does a plan whose whole effort lands on its first task.
  got = normalized(std::vector<double>(20001, 0));
  EXPECT_DOUBLE_EQ(got[0], 1);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_DOUBLE_EQ(got[i], 0) << i;
}

// Plans whose rounded shares overshoot the whole: one ten-thousandth each, the rest by the
// largest remainder of the exact shares, ties to the earlier task.
TEST(NormalizeSum, OvershootingPlansAreSharedOutByLargestRemainder) {
  const struct {
    const char* what;
    std::vector<double> in;
    std::vector<std::pair<std::size_t, double>> runs;  // (count, share) in task order
  } rows[] = {
      // Fallback for bounds 150..160: the first task would get -0.0009 and the sum 1.0001.
      {"155 equal", std::vector<double>(155, 0.0065), {{80, 0.0065}, {75, 0.0064}}},
      // Fallback for minTasks -1, maxTasks 1000: the first task would get 0.
      {"501 equal", std::vector<double>(501, 0.002), {{481, 0.002}, {20, 0.0019}}},
      // The half-weight tasks have the larger remainders (31.74 against 63.48 units), so
      // they take their extra unit before any full-weight task does.
      {"150 full, 10 half",
       [] {
         std::vector<double> v(150, 1.0);
         v.resize(160, 0.5);
         return v;
       }(),
       {{70, 0.0065}, {80, 0.0064}, {10, 0.0033}}},
  };
  for (const auto& row : rows) {
    const auto got = normalized(row.in);
    expectSoundShares(got, row.what);
    std::size_t i = 0;
    for (const auto& [count, share] : row.runs) {
      for (std::size_t k = 0; k < count; ++k, ++i) {
        ASSERT_LT(i, got.size()) << row.what;
        ASSERT_DOUBLE_EQ(got[i], share) << row.what << " task " << i;
      }
    }
    EXPECT_EQ(i, got.size()) << row.what;
  }
}

TEST(NormalizeSum, EveryFallbackPlanSizeGivesSoundShares) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 1200; ++n) sizes.push_back(n);
  for (std::size_t n : {1999, 3333, 5001, 6667, 9999, 10000}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    expectSoundShares(normalized(std::vector<double>(n, round4(1.0 / static_cast<double>(n)))),
                      std::to_string(n) + " tasks");
  }
}

TEST(NormalizeSum, MoreTasksThanTenThousandthsLeaveTheLastWithoutShare) {
  const auto got = normalized(std::vector<double>(10001, 1));
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < 10000; ++i) ASSERT_DOUBLE_EQ(got[i], 0.0001) << i;
  for (double c : got) sum += units(c);
  EXPECT_DOUBLE_EQ(got[10000], 0);
  EXPECT_EQ(sum, 10000);
}

TEST(NormalizeSum, EmptyListUntouched) {
  std::vector<subTask> none;
  normalizeSum(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zedored

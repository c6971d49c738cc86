#include "base/cgroup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zedored {
namespace {

constexpr std::optional<unsigned> none = std::nullopt;

TEST(CpuLimit, QuotaTextsToWholeCpus) {
  const struct {
    const char* cpuMax;
    std::optional<unsigned> want;
  } v2[] = {
      {"max 100000\n", none}, {"150000 100000\n", 2u}, {"100000 100000", 1u},
      {"1 100000", 1u},       {"250000 50000", 5u},    {"150000", 2u},  // default period
      {"0 100000", none},     {"-1 100000", none},     {"x 100000", none},
      {"", none},             {"100000 0", none},      {"100000 100000 1", none},
  };
  for (const auto& c : v2) EXPECT_EQ(cpuMaxCores(c.cpuMax), c.want) << c.cpuMax;
  const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> want;
  } v1[] = {
      {"-1\n", "100000\n", none}, {"50000\n", "100000\n", 1u}, {"200000", "100000", 2u},
      {"200001", "100000", 3u},   {"", "100000", none},         {"100000", "0", none},
      {"1.5", "1", none},
  };
  for (const auto& c : v1) EXPECT_EQ(cfsQuotaCores(c.quota, c.period), c.want) << c.quota;
}

// Trees of /proc/self and /sys/fs/cgroup as the kernel shows them in each setting.
TEST(CpuLimit, FoundInTheProcesssCgroup) {
  const struct {
    const char* tree;
    std::optional<unsigned> want;
  } cases[] = {
      {"v2-limited", 2u},          // 1.5 CPU on the container, none on the pod
      {"v2-parent-tighter", 1u},   // the pod's 1 CPU wins over the container's 4
      {"v2-unlimited", none},      //
      {"v2-namespace", 1u},        // half a CPU at the root of a cgroup namespace
      {"v1-limited", 3u},          // cpu,cpuacct mounted together, 2.5 CPU
      {"v1-unlimited", none},      //
      {"v1-mounted-subtree", 3u},  // the container's own subtree mounted at the mount point
      {"hybrid", 2u},              // cgroup2 without the cpu controller beside v1's cpu
      {"missing", none},           // no /proc at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroupCpuLimit(std::string(CGROUP_FIXTURES) + "/cpu-" + c.tree), c.want) << c.tree;
  }
}

TEST(CpuLimit, LoopCount) {
  EXPECT_EQ(loopCount(0, 64, 2u), 2u);  // a 2-CPU pod on a 64-core node
  EXPECT_EQ(loopCount(0, 4, 16u), 4u);  // never above the affinity mask
  EXPECT_EQ(loopCount(0, 8, none), 8u);
  EXPECT_EQ(loopCount(5, 2, 1u), 5u);  // ZEDORED_LOOPS sets it outright
}

}  // namespace
}  // namespace zedored

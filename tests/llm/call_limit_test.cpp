// The defaults sized by memory: the limit read from a control group (v1 and v2 trees as the
// kernel shows them, fixtures under tests/base/fixtures/cgroup), then the model calls in flight
// that fit in half of it, and the budget of provider replies held at once, a quarter of it.
#include <gtest/gtest.h>

#include "base/cgroup.hpp"
#include "llm/llm_client.hpp"

namespace zedored {
namespace {

TEST(ModelCallLimit, DefaultFromTheCgroupMemoryLimit) {
  constexpr std::uint64_t mib = 1024 * 1024;
  const struct {
    const char* tree;
    std::optional<std::uint64_t> limit;
    std::size_t calls;
    std::size_t replyBudget;  // bytes of provider replies held at once
  } rows[] = {
      // A container's own cgroup shown as the root (cgroup namespace): 384 MiB.
      {"v2-container", 384 * mib, 6779, 96 * mib},
      // The pod's limit above the container's unlimited one holds it.
      {"v2-nested", 256 * mib, 4519, 64 * mib},
      {"v2-unlimited", std::nullopt, 20000, 256 * mib},
      // One reply at its cap still fits.
      {"v2-tiny", 16384, 1, 10 * mib},
      // v1 wins where both are mounted; the container's cgroup is the mount's root.
      {"v1-container", 1024 * mib, 18078, 256 * mib},
      // The largest page-aligned count is v1's "no limit"; the v2 mount of a hybrid host has no
      // memory controller and is not read.
      {"v1-host-unlimited", std::nullopt, 20000, 256 * mib},
      {"missing", std::nullopt, 20000, 256 * mib},
  };
  for (const auto& row : rows) {
    const auto limit = cgroupMemoryLimit(std::string(CGROUP_FIXTURES) + "/" + row.tree);
    EXPECT_EQ(limit, row.limit) << row.tree;
    EXPECT_EQ(defaultModelCallLimit(limit), row.calls) << row.tree;
    EXPECT_EQ(defaultReplyBudget(limit), row.replyBudget) << row.tree;
  }
}

}  // namespace
}  // namespace zedored

#pragma once
// The memory and CPU limits the kernel holds this process to, from its control group, so that
// defaults which scale with the machine fit the container they run in. A pod limited to two CPUs
// on a large node still sees every core in its affinity mask; each event loop brings its own
// provider connections and heap arena, and the quota would only throttle the extra ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zedored {

// The smallest memory limit on the way from this process's cgroup up to the root, cgroup v2
// (memory.max) or v1 (memory.limit_in_bytes of the memory controller); nullopt when there is none
// or it cannot be read. root prefixes /proc and /sys, for tests; empty: the real ones.
std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& root = "");

// Whole CPUs a quota allows, rounded up; none when there is no limit or the text does not parse.
// cgroup v2: the text of cpu.max ("max 100000", "150000 100000").
std::optional<unsigned> cpuMaxCores(std::string_view cpuMax);
// cgroup v1: the texts of cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
std::optional<unsigned> cfsQuotaCores(std::string_view quotaUs, std::string_view periodUs);

// The tightest CPU quota on the process's cgroup and its ancestors, found through
// /proc/self/mountinfo and /proc/self/cgroup: cgroup v2 first, then v1's cpu controller (which
// may be mounted under any name, cpu,cpuacct among them). root as above.
std::optional<unsigned> cgroupCpuLimit(const std::string& root = "");

// The event loops to run: the setting when given (non-zero), otherwise the affinity count capped
// by the quota.
unsigned loopCount(unsigned setting, unsigned affinity, std::optional<unsigned> quota);

}  // namespace zedored

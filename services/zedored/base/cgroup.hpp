#pragma once
// The memory limit the kernel holds this process to, from its control group, so that defaults
// which scale with memory fit the container they run in.
#include <cstdint>
#include <optional>
#include <string>

namespace zedored {

// The smallest memory limit on the way from this process's cgroup up to the root, cgroup v2
// (memory.max) or v1 (memory.limit_in_bytes of the memory controller); nullopt when there is none
// or it cannot be read. root prefixes /proc and /sys, for tests; empty: the real ones.
std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& root = "");

}  // namespace zedored

#include "base/cgroup.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace zedored {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// v1 writes "no limit" as the largest page-aligned counter (9223372036854771712 with 4 KiB
// pages); anything that large is no limit either way.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

std::optional<std::uint64_t> limitIn(const std::string& file) {
  auto text = readFile(file);
  if (!text) return std::nullopt;
  std::string_view t(*text);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n == 0 || n >= unlimited) {
    return std::nullopt;  // "max", or not a number
  }
  return n;
}

// Walks from mount + path up to mount, taking the smallest limit found. A path that does not exist
// under the mount (a cgroup namespace shows the container's own cgroup as the root) leaves the
// mount's own file, which is then the container's.
std::optional<std::uint64_t> smallestUp(const std::string& mount, std::string path,
                                        const char* file) {
  std::optional<std::uint64_t> best;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (auto n = limitIn(mount + path + "/" + file)) best = best ? std::min(*best, *n) : *n;
    if (path.empty()) return best;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
}

}  // namespace

std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& root) {
  const auto self = readFile(root + "/proc/self/cgroup");
  if (!self) return std::nullopt;
  // Lines are "id:controllers:path"; v2's is "0::path". A v1 memory controller, when there is
  // one, is where the limit lives (hybrid systems mount v2 without the memory controller).
  std::optional<std::string> v1, v2;
  std::istringstream lines(*self);
  for (std::string line; std::getline(lines, line);) {
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view controllers(line.data() + a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v2 = path;
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") v1 = path;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (v1) return smallestUp(root + "/sys/fs/cgroup/memory", *v1, "memory.limit_in_bytes");
  if (v2) return smallestUp(root + "/sys/fs/cgroup", *v2, "memory.max");
  return std::nullopt;
}

// ---- CPU ----

namespace {

std::optional<long long> wholeNumber(std::string_view text) {
  long long n = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || p == text.data()) return std::nullopt;
  return n;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<unsigned> coresOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const long long cores = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<long long>(cores, 1 << 20));
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

struct mount {
  std::string root;   // the hierarchy's path that is mounted
  std::string point;  // where
};

// The cgroup2 mount, or the v1 mount whose options name the cpu controller.
std::optional<mount> findMount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : splitOn(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = splitOn(line.substr(0, dash), ' ');
    const auto right = splitOn(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (v2 ? right[0] != "cgroup2" : right[0] != "cgroup") continue;
    if (!v2) {
      const auto opts = splitOn(right[2], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
    }
    return mount{std::string(left[3]), std::string(left[4])};
  }
  return std::nullopt;
}

// The process's path in the v2 hierarchy ("0::/path") or in the v1 hierarchy holding cpu.
std::optional<std::string> cgroupPath(std::string_view procCgroup, bool v2) {
  for (std::string_view line : splitOn(procCgroup, '\n')) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (v2) {
      if (line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
      continue;
    }
    const auto names = splitOn(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") != names.end()) return std::string(path);
  }
  return std::nullopt;
}

// The directories from the process's cgroup up to the mount point. Inside a cgroup namespace the
// path may lie outside the mounted root: then only the mount point itself is known.
std::vector<std::string> levels(const std::string& root, const mount& m, std::string path) {
  std::string rel;
  if (m.root == "/") {
    rel = path;
  } else if (path.starts_with(m.root) &&
             (path.size() == m.root.size() || path[m.root.size()] == '/')) {
    rel = path.substr(m.root.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::vector<std::string> dirs;
  for (;;) {
    dirs.push_back(root + m.point + rel);
    if (rel.empty()) return dirs;
    const auto up = rel.rfind('/');
    rel.erase(up == std::string::npos ? 0 : up);
  }
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<unsigned> cpuMaxCores(std::string_view cpuMax) {
  const auto parts = splitOn(trimmed(cpuMax), ' ');
  if (parts.empty() || parts[0] == "max") return std::nullopt;
  const auto quota = wholeNumber(parts[0]);
  // The period may be left out; the kernel's default is 100 ms.
  const auto period = parts.size() > 1 ? wholeNumber(parts[1]) : std::optional<long long>(100000);
  if (!quota || !period || parts.size() > 2) return std::nullopt;
  return coresOf(*quota, *period);
}

std::optional<unsigned> cfsQuotaCores(std::string_view quotaUs, std::string_view periodUs) {
  const auto quota = wholeNumber(trimmed(quotaUs));
  const auto period = wholeNumber(trimmed(periodUs));
  if (!quota || !period) return std::nullopt;
  return coresOf(*quota, *period);
}

std::optional<unsigned> cgroupCpuLimit(const std::string& root) {
  const auto mountinfo = readFile(root + "/proc/self/mountinfo");
  const auto procCgroup = readFile(root + "/proc/self/cgroup");
  if (!mountinfo || !procCgroup) return std::nullopt;
  std::optional<unsigned> limit;
  bool sawV2 = false;
  if (auto m = findMount(*mountinfo, true)) {
    if (auto path = cgroupPath(*procCgroup, true)) {
      for (const std::string& dir : levels(root, *m, *path)) {
        if (auto text = readFile(dir + "/cpu.max")) {
          sawV2 = true;
          limit = tighter(limit, cpuMaxCores(*text));
        }
      }
    }
  }
  // A hybrid system mounts cgroup2 without the cpu controller: the quota is then v1's.
  if (sawV2) return limit;
  if (auto m = findMount(*mountinfo, false)) {
    if (auto path = cgroupPath(*procCgroup, false)) {
      for (const std::string& dir : levels(root, *m, *path)) {
        const auto quota = readFile(dir + "/cpu.cfs_quota_us");
        const auto period = readFile(dir + "/cpu.cfs_period_us");
        if (quota && period) limit = tighter(limit, cfsQuotaCores(*quota, *period));
      }
    }
  }
  return limit;
}

unsigned loopCount(unsigned setting, unsigned affinity, std::optional<unsigned> quota) {
  if (setting > 0) return setting;
  const unsigned n = quota ? std::min(affinity, *quota) : affinity;
  return std::max(n, 1U);
}

}  // namespace zedored

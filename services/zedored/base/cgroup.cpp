#include "base/cgroup.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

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

}  // namespace zedored

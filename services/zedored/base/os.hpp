#pragma once
// Process-wide settings of the operating system, header-only so the tools can share them.
#include <sys/resource.h>

namespace zedored {

// Thousands of waiting requests each hold a client and a provider socket: take the hard limit.
inline void raiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace zedored

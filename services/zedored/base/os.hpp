#pragma once
// Process-wide settings of the operating system, header-only so the tools can share them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zedored {

// Thousands of waiting requests each hold a client and a provider socket: take the hard limit.
inline void raiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Started with standard input, output or error closed, the first descriptor the process makes
// (an event loop's eventfd, a socket) would take that number and receive the log lines or
// diagnostics. Each closed one of the three is opened on /dev/null first.
inline void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lower ones are open by now, so this open takes fd itself.
    if (fcntl(fd, F_GETFD) == -1) (void)open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace zedored

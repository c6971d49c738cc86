#pragma once
// Starts a binary of the project as a child process, with its own environment, and watches its
// output lines: tests wait for a readiness line instead of sleeping.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using envVars = std::map<std::string, std::string>;

// How a child starts besides its arguments and environment.
struct childOptions {
  std::vector<int> closedDescriptors;   // of 0, 1 and 2: closed instead of piped
  unsigned long long addressSpace = 0;  // RLIMIT_AS in bytes; 0: inherited
  unsigned long long openFiles = 0;     // RLIMIT_NOFILE, soft and hard; 0: inherited
  bool stdoutUnread = false;  // a pipe nobody reads until startReadingStdout, like a stuck shipper
};

class childProcess {
 public:
  // env holds the whole environment of the child (nothing is inherited but PATH).
  childProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const childOptions& options = {});
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  // Waits until a line of stdout (or stderr) contains needle; returns that line.
  std::optional<std::string> waitStdout(const std::string& needle,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<std::string> waitStderr(const std::string& needle,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> stdoutLines();
  std::vector<std::string> stderrLines();

  // With stdoutUnread: from now on standard output is read.
  void startReadingStdout();
  void signal(int sig);
  // Exit status, or nullopt when it did not end within limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  std::optional<std::string> waitLine(bool err, const std::string& needle,
                                      std::chrono::milliseconds limit);
  void pump(int fd, bool err);

  pid_t pid_ = -1;
  int unreadStdout_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::vector<std::string> out_, err_;
  std::thread outReader_, errReader_;
};

// A service started on a free port, ready to take requests. With cpuList ("0,1") it runs pinned
// to those CPUs, which also sets how many event loops it runs.
struct zedoredProcess {
  // Readiness comes from standard error, or from the serving event (LOG_DETAIL=on) when that is
  // closed.
  explicit zedoredProcess(std::map<std::string, std::string> env = {},
                          const std::string& cpuList = "",
                          const std::vector<std::string>& args = {},
                          const childOptions& options = {});
  std::unique_ptr<childProcess> proc;
  unsigned short port = 0;
};

// The mock provider, with its base URL for the service.
struct mockProvider {
  mockProvider();
  std::unique_ptr<childProcess> proc;
  unsigned short port = 0;
  std::string baseURL() const;
  // Replaces the script; answersJSON is the JSON text of the "answers" list.
  void script(const std::string& answersJSON, bool record = true);
  std::string calls();
  std::string stats();
};

}  // namespace testsupport

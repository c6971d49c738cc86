/*
 * Runs a program as a child, collects its output by line and reports how it ended. The
 * childProcess constructor forks and hands each pipe to a reader thread running pump, which stores
 * complete lines under mu_ and wakes waitLine; wait reaps the child and then joins the readers, so
 * the stored output is complete after an exit. zedoredProcess and mockProvider build on this: each
 * starts its binary, waits for the line that announces readiness and parses the port from it. The
 * mock is then driven over HTTP through request().
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/raw_http.hpp"

namespace testsupport {

namespace {
// One condition variable serves the whole process, so a line from one child also wakes a waiter on
// another. That is harmless because the predicate in waitLine rescans its own child's lines before
// it accepts a wake-up.
std::condition_variable linesChanged;
}

childProcess::childProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const childOptions& options) {
  int out[2];
  int err[2];
  // The original pipe ends disappear at execve because of O_CLOEXEC, while the copies dup2 places
  // on 1 and 2 do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStrings;
  if (const char* p = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + p);
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // envp and argv hold pointers into the string vectors, so those vectors must be complete before
  // the first pointer is taken. Both arrays are built ahead of fork because other threads may be
  // running: the forked child could inherit a locked allocator and hang if it had to allocate.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A test that crashes or is killed by its timeout must not leave servers behind. The signal
    // follows the forking thread, which is the test's main thread here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Closing comes after dup2, so a listed descriptor is really closed in the program. Its reader
    // thread in the parent then meets end of file and stores nothing.
    for (const int fd : options.closedDescriptors) close(fd);
    if (options.addressSpace != 0) {
      const rlimit as{options.addressSpace, options.addressSpace};
      setrlimit(RLIMIT_AS, &as);
    }
    if (options.openFiles != 0) {
      const rlimit files{options.openFiles, options.openFiles};
      setrlimit(RLIMIT_NOFILE, &files);
    }
    // execve returns only on failure. _exit then skips the exit handlers and stdio buffers copied
    // from the test process, and the parent sees status 127.
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read in pump would never report end of file and
  // joining the readers would hang.
  close(out[1]);
  close(err[1]);
  if (options.stdoutUnread) {
    unreadStdout_ = out[0];
  } else {
    outReader_ = std::thread([this, fd = out[0]] { pump(fd, false); });
  }
  errReader_ = std::thread([this, fd = err[0]] { pump(fd, true); });
}

// A child already reaped is not signalled, since its pid may belong to another process by now. For
// a live one the kill comes before the joins, because the readers end only when the write ends of
// the pipes are closed.
childProcess::~childProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (unreadStdout_ >= 0) close(unreadStdout_);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Runs on a reader thread and owns fd, which it closes at end of file. Reads may cut lines
// anywhere, so the rest is kept in partial: "ab\ncd" stores "ab" and holds "cd" until its newline
// arrives. An unterminated last line is never stored.
void childProcess::pump(int fd, bool err) {
  std::string partial;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      {
        // The lock covers the append alone; waiters are notified after it is released, so they can
        // take mu_ at once.
        std::lock_guard lock(mu_);
        (err ? err_ : out_).push_back(partial.substr(0, nl));
      }
      linesChanged.notify_all();
      partial.erase(0, nl + 1);
    }
  }
  close(fd);
}

// The predicate is also checked before the first sleep, so a line that came earlier is found too.
// The search starts at the oldest line each time, hence repeated calls with one needle return the
// same first match. The end of the child does not wake the waiter: without a match, nullopt comes
// after the full limit.
std::optional<std::string> childProcess::waitLine(bool err, const std::string& needle,
                                                  std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  linesChanged.wait_for(lock, limit, [&] {
    for (const auto& l : err ? err_ : out_) {
      if (l.find(needle) != std::string::npos) {
        // A copy is taken because pump may grow the vector and move its strings once mu_ is
        // released.
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> childProcess::waitStdout(const std::string& needle,
                                                    std::chrono::milliseconds limit) {
  return waitLine(false, needle, limit);
}

std::optional<std::string> childProcess::waitStderr(const std::string& needle,
                                                    std::chrono::milliseconds limit) {
  return waitLine(true, needle, limit);
}

std::vector<std::string> childProcess::stdoutLines() {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> childProcess::stderrLines() {
  std::lock_guard lock(mu_);
  return err_;
}

void childProcess::startReadingStdout() {
  // Makes the call a no-op when stdout was piped to a reader from the start, or when reading has
  // already begun.
  if (unreadStdout_ < 0) return;
  outReader_ = std::thread([this, fd = unreadStdout_] { pump(fd, false); });
  // pump now owns the descriptor and closes it; left set, the destructor would close the same
  // number a second time.
  unreadStdout_ = -1;
}

void childProcess::signal(int sig) { kill(pid_, sig); }

std::optional<int> childProcess::wait(std::chrono::milliseconds limit) {
  // The status is remembered because a child can be reaped only once; a further waitpid would
  // fail.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do: exit code 3 gives 3, SIGKILL (9) gives
      // 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Everything the child wrote is in once its pipes reach end of file.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling a child's exit has no readiness signal to wait on; a short pause bounds the cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

zedoredProcess::zedoredProcess(std::map<std::string, std::string> env,
                               const std::string& cpuList, const std::vector<std::string>& args,
                               const childOptions& options) {
  // A PORT given by the caller wins; otherwise the service gets 0 and the port it really uses is
  // read from its output below.
  env.try_emplace("PORT", "0");
  if (cpuList.empty()) {
    proc = std::make_unique<childProcess>(ZEDORED_BIN, args, env, options);
  } else {
    // taskset sets the affinity and then executes the binary in its own place, so pid() and
    // signal() still refer to the service.
    std::vector<std::string> pinned{"-c", cpuList, ZEDORED_BIN};
    pinned.insert(pinned.end(), args.begin(), args.end());
    proc = std::make_unique<childProcess>("/usr/bin/taskset", pinned, env, options);
  }
  const auto& closed = options.closedDescriptors;
  if (std::find(closed.begin(), closed.end(), 2) != closed.end()) {
    // "port":"N" of the serving event.
    const auto line = proc->waitStdout("\"msg\":\"serving\"");
    if (!line) throw std::runtime_error("zedored did not start");
    const auto at = line->find("\"port\":\"");
    if (at == std::string::npos) throw std::runtime_error("no port in " + *line);
    // The 8 skips the characters of "port":" including its quotes, and stoi stops at the closing
    // quote: "port":"8081" gives 8081.
    port = static_cast<unsigned short>(std::stoi(line->substr(at + 8)));
    return;
  }
  const auto line = proc->waitStderr("zedored: serving on port ");
  if (!line) throw std::runtime_error("zedored did not start");
  // The number follows the last space, so "zedored: serving on port 8081" gives 8081. When a throw
  // leaves this constructor, proc is destroyed and takes the child down with it.
  port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(' ') + 1)));
}

mockProvider::mockProvider() {
  proc = std::make_unique<childProcess>(MOCK_LLM_BIN, std::vector<std::string>{},
                                        std::map<std::string, std::string>{});
  const auto line = proc->waitStdout("mock-llm listening on port ");
  if (!line) throw std::runtime_error("mock-llm did not start");
  port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(' ') + 1)));
}

std::string mockProvider::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

// answersJSON is pasted in unescaped and must be valid JSON by itself: "[]" yields
// {"record":true,"answers":[]}. A reply other than 200 throws, so a bad script stops the test
// here.
void mockProvider::script(const std::string& answersJSON, bool record) {
  const auto r = request(port, "POST", "/_mock/script",
                         std::string("{\"record\":") + (record ? "true" : "false") +
                             ",\"answers\":" + answersJSON + "}");
  if (r.status != 200) throw std::runtime_error("mock script rejected: " + r.body);
}

std::string mockProvider::calls() { return request(port, "GET", "/_mock/calls").body; }
std::string mockProvider::stats() { return request(port, "GET", "/_mock/stats").body; }

}  // namespace testsupport

#include "support/fault_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

using namespace std::chrono_literals;
constexpr const char* kPython = "/usr/bin/python3";

// mkdtemp replaces the six X characters in place, so the returned string is the name of the
// directory it made. An empty TMPDIR counts as unset.
std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zedored-h2-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("h2 provider: no temp dir");
  return pattern;
}

// Port 0 asks the kernel for a free port when binding; getsockname then tells which one it chose.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

std::optional<std::string> h2Provider::unavailable() {
  if (::access(kPython, X_OK) != 0) return "python3 is not installed (scripts/install-deps.sh)";
  // The marker is printed only after the import worked. A failed import prints no such line, so
  // that case takes the full 20 s to report.
  childProcess probe(kPython, {"-c", "import h2.connection; print('h2 ok')"}, {});
  if (!probe.waitStdout("h2 ok", 20s)) return "python3-h2 is not installed (scripts/install-deps.sh)";
  return std::nullopt;
}

h2Provider::h2Provider(const std::string& mode, int delayMs) : dir_(tempDir()) {
  proc_ = std::make_unique<childProcess>(
      kPython, std::vector<std::string>{H2_PROVIDER_SCRIPT, dir_, mode, std::to_string(delayMs)},
      envVars{});
  const auto line = proc_->waitStdout("h2 listening on port ", 30s);
  if (!line) throw std::runtime_error("h2 provider did not start");
  // The port is whatever follows the last space: "h2 listening on port 4433" gives 4433.
  port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(' ') + 1)));
  certFile = dir_ + "/cert.pem";
}

int h2Provider::mostHandshakesAtOnce() {
  int most = 0;
  const std::string head = "handshakes at once: ";
  for (const auto& line : proc_->stdoutLines()) {
    if (line.rfind(head, 0) == 0) most = std::max(most, std::stoi(line.substr(head.size())));
  }
  return most;
}

h2Provider::~h2Provider() {
  // The child goes first, so it cannot write into the directory while it is being removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The kernel completes handshakes for a listening socket by itself, so without blackHole clients
// connect although accept is never called.
deafListener::deafListener(bool blackHole) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, blackHole ? 0 : 4096) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("deaf listener: cannot listen");
  }
  port = ntohs(a.sin_port);
  if (!blackHole) return;
  // A backlog of 0 holds one connection; the second connect may hang in SYN_SENT, so all of
  // them are non-blocking, and a full queue drops every SYN after them.
  for (int i = 0; i < 2; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in to = loopback(port);
    ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Fillers stay open until the destructor, because closing them early would give up the
    // connections that keep the queue full.
    fillers_.push_back(c);
  }
  // The first one is queued once it completes: wait (bounded) for that.
  pollfd p{fillers_[0], POLLOUT, 0};
  ::poll(&p, 1, 5000);
}

deafListener::~deafListener() {
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

// Slot i of the result belongs to connection i, whatever order the replies arrive in. A connection
// still open at the limit keeps the defaults: read false, after 0 and an empty body.
std::vector<burstReply> burst(unsigned short port, const std::string& request, int n,
                              std::chrono::seconds limit) {
  struct conn {
    int fd = -1;
    std::string in;
    bool done = false;
  };
  std::vector<conn> conns(static_cast<std::size_t>(n));
  std::vector<burstReply> out(static_cast<std::size_t>(n));
  // The clock starts before the connects, so each reply time and the overall limit include
  // connecting and sending.
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("burst: cannot connect");
    }
  }
  for (auto& c : conns) {
    for (std::size_t off = 0; off < request.size();) {
      // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would kill the test.
      const ssize_t k = ::send(c.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (k <= 0) throw std::runtime_error("burst: cannot send");
      off += static_cast<std::size_t>(k);
    }
  }
  const auto deadline = start + limit;
  int left = n;
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    fds.clear();
    which.clear();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i].done) {
        fds.push_back({conns[i].fd, POLLIN, 0});
        // Finished connections drop out of the poll set, so its indexes drift from those of conns;
        // which maps them back.
        which.push_back(i);
      }
    }
    // The 200 ms cap makes the loop look at the deadline again even when no reply arrives.
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      conn& c = conns[which[k]];
      char buf[65536];
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got > 0) c.in.append(buf, static_cast<std::size_t>(got));
      const auto head = c.in.find("\r\n\r\n");
      // End of stream or a read error ends a reply at once. Without a Content-Length in the head,
      // that is the only way it can end.
      bool complete = got <= 0;
      if (head != std::string::npos) {
        const auto cl = c.in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          const auto want = std::stoul(c.in.substr(cl + 16));
          // With the blank line found at offset 40 and a length of 10, the reply is complete at 40
          // + 4 + 10 = 54 bytes.
          complete = complete || c.in.size() >= head + 4 + want;
        }
      }
      if (!complete) continue;
      c.done = true;
      --left;
      burstReply& r = out[which[k]];
      r.after = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      r.read = head != std::string::npos;
      r.body = head != std::string::npos ? c.in.substr(head + 4) : c.in;
      r.fromModel = r.body.find("\"model\":\"test-model\"") != std::string::npos;
    }
  }
  for (auto& c : conns) ::close(c.fd);
  return out;
}

// The letter x needs no JSON escaping, so the description is exactly this long both on the wire
// and once parsed. Content-Length also counts the JSON around it.
std::string atomizeWithDescription(std::size_t bytes) {
  const std::string body = R"({"title":"Big","description":")" + std::string(bytes, 'x') +
                           R"(","acceptanceCriteria":["works"]})";
  return "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Searching for the last parenthesis copes with a command name that contains one itself, and
// skipping two characters lands on field 3. Fields 14 and 15 are clock ticks: 150 and 50 at 100
// ticks a second give 2.0 s. If the stat file cannot be read, substr throws out_of_range.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces), from the third on.
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace testsupport

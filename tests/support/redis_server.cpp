#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A test CA and a certificate for localhost and 127.0.0.1 signed by it.
void makeCertificates(const std::string& dir) {
  const std::string o = "cd '" + dir + "' && openssl ";
  const std::string quiet = " >/dev/null 2>&1";
  run(o +
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
      " -days 2 -subj '/CN=zedored store test ca' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign" +
      quiet);
  run(o +
      "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout store.key -out store.csr"
      " -subj '/CN=localhost'" +
      quiet);
  run("cd '" + dir +
      "' && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n"
      "basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > store.ext");
  run(o +
      "x509 -req -in store.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out store.crt"
      " -days 2 -extfile store.ext" +
      quiet);
}

int connectTo(const redisServer& r) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(r.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

redisServer::redisServer(redisOptions o) : options(std::move(o)) {
  char tmpl[] = "/tmp/zedored-redis-XXXXXX";
  dir = ::mkdtemp(tmpl);
  port = freePort();
  if (options.tls) {
    makeCertificates(dir);
    caFile = dir + "/ca.crt";
    tlsPort = freePort();
  }
  if (options.unixSocket) socketPath = dir + "/redis.sock";
  start();
}

redisServer::~redisServer() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void redisServer::start() {
  // ::1 too: a name the certificate does not hold ([::1]) reaches the same server.
  std::vector<std::string> args = {"--port", std::to_string(port),
                                   "--bind", "127.0.0.1",
                                   "::1",    "--save",
                                   "",       "--appendonly",
                                   "no",     "--dir",
                                   dir,      "--daemonize",
                                   "no",     "--logfile",
                                   "",       "--enable-debug-command",
                                   "yes"};
  if (options.user.empty()) {
    args.insert(args.end(), {"--requirepass", options.password});
  } else {
    // The default user is switched off: only the named one gets in.
    args.insert(args.end(), {"--user", "default", "off"});
    args.insert(args.end(),
                {"--user", options.user, "on", ">" + options.password, "~*", "&*", "+@all"});
  }
  if (options.tls) {
    args.insert(args.end(), {"--tls-port", std::to_string(tlsPort), "--tls-cert-file",
                             dir + "/store.crt", "--tls-key-file", dir + "/store.key",
                             "--tls-ca-cert-file", caFile, "--tls-auth-clients", "no"});
  }
  if (options.unixSocket) {
    args.insert(args.end(), {"--unixsocket", socketPath, "--unixsocketperm", "700"});
  }
  proc_ = std::make_unique<childProcess>("/usr/bin/redis-server", args,
                                         std::map<std::string, std::string>{});
  if (!proc_->waitStdout("Ready to accept connections")) {
    throw std::runtime_error("redis-server did not start");
  }
}

void redisServer::kill() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait(std::chrono::seconds(10));
  proc_.reset();
}

void redisServer::restart() {
  kill();
  start();
}

namespace {

std::string credentials(const redisOptions& o) { return o.user + ":" + o.password + "@"; }

}  // namespace

std::string redisServer::url(int db) const {
  return "redis://" + credentials(options) + "127.0.0.1:" + std::to_string(port) + "/" +
         std::to_string(db);
}

std::string redisServer::tlsURL(const std::string& host) const {
  return "rediss://" + credentials(options) + host + ":" + std::to_string(tlsPort);
}

std::string redisServer::unixURL(int db) const {
  return "unix://" + credentials(options) + socketPath + "?db=" + std::to_string(db);
}

zedored::storeReply redisServer::command(const std::vector<std::string>& args, int db) const {
  const int fd = connectTo(*this);
  if (fd < 0) throw std::runtime_error("cannot reach redis-server");
  std::string out;
  if (options.user.empty()) {
    zedored::appendCommand(out, {"AUTH", options.password});
  } else {
    zedored::appendCommand(out, {"AUTH", options.user, options.password});
  }
  zedored::appendCommand(out, {"SELECT", std::to_string(db)});
  // Arguments of any count: the command is written out by hand.
  out += "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    throw std::runtime_error("cannot write to redis-server");
  }
  zedored::respReader reader(64u << 20);
  std::vector<zedored::storeReply> got;
  char buf[65536];
  while (got.size() < 3) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (!reader.feed({buf, static_cast<std::size_t>(n)}).ok()) break;
    for (;;) {
      auto r = reader.next();
      if (!r.ok() || !r->has_value()) break;
      got.push_back(std::move(**r));
    }
  }
  ::close(fd);
  if (got.size() < 3) throw std::runtime_error("no reply from redis-server");
  return got[2];
}

std::vector<std::string> redisServer::planKeys(int db) const {
  std::vector<std::string> keys;
  for (const auto& k : command({"KEYS", "zedored:plan:*"}, db).items) keys.push_back(k.text);
  return keys;
}

fakeStore::fakeStore(bool garbage) : garbage_(garbage) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  loop_ = std::thread([this] {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      fds.push_back({fd_, POLLIN, 0});
      for (const int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) clients_.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        } else if (garbage_) {
          static constexpr char junk[] = "?this is not RESP\r\n";
          ::send(fds[i].fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
        }
      }
    }
  });
}

fakeStore::~fakeStore() {
  stop_ = true;
  loop_.join();
  for (const int c : clients_) ::close(c);
  ::close(fd_);
}

}  // namespace testsupport

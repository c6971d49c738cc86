#pragma once
// Debian's redis-server, started by a test on a free port (or a socket in a temporary folder)
// with a password, and stopped with the test; and a blocking client to look at what the service
// stored. Also two stand-ins no real store would be: one that never answers, one that answers
// garbage.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/resp.hpp"
#include "support/process.hpp"

namespace testsupport {

struct redisOptions {
  bool tls = false;         // a TLS port besides the plain one, its certificate from a test CA
  bool unixSocket = false;  // a socket in the folder besides the plain port
  std::string user;         // an ACL user with every right; empty: requirepass
  std::string password = "redis-test-pw";
};

class redisServer {
 public:
  explicit redisServer(redisOptions o = {});
  ~redisServer();
  redisServer(const redisServer&) = delete;
  redisServer& operator=(const redisServer&) = delete;

  void kill();
  void restart();  // on the same ports, empty

  // redis://[user]:password@127.0.0.1:port/db, or with the TLS port and "localhost".
  std::string url(int db = 0) const;
  std::string tlsURL(const std::string& host = "localhost") const;
  std::string unixURL(int db) const;

  // One command on the plain port, after AUTH (and SELECT db).
  zedored::storeReply command(const std::vector<std::string>& args, int db = 0) const;
  // The keys of the service's plan cache.
  std::vector<std::string> planKeys(int db = 0) const;

  redisOptions options;
  std::string dir;  // temporary: the socket, the certificates
  std::string caFile;
  unsigned short port = 0;
  unsigned short tlsPort = 0;
  std::string socketPath;

 private:
  void start();
  std::unique_ptr<childProcess> proc_;
};

// A port nothing listens on (it was free a moment ago).
unsigned short freePort();

// Accepts connections on a loopback port and, to whatever it reads, answers nothing (silent) or
// bytes that are not RESP.
class fakeStore {
 public:
  explicit fakeStore(bool garbage);
  ~fakeStore();
  fakeStore(const fakeStore&) = delete;
  fakeStore& operator=(const fakeStore&) = delete;
  unsigned short port = 0;

 private:
  int fd_ = -1;
  bool garbage_;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread loop_;
};

}  // namespace testsupport

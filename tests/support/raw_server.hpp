#pragma once
// A raw HTTP/1.1 server on a loopback port the kernel picks: tests see each request as it came
// and answer with exact bytes, or hold it until the client leaves.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct receivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A response of status with body and its Content-Length; extra: more header lines, each ending
// in CRLF.
std::string rawReply(int status, std::string_view body, std::string_view extra = "");

// Keep-alive, a thread per connection. The handler returns the raw response; an empty one holds
// the request until the client closes the connection.
class rawServer {
 public:
  using handler = std::function<std::string(const receivedRequest&)>;

  // Listening before the constructor returns is the readiness signal: connects queue up.
  explicit rawServer(handler h);
  ~rawServer();
  rawServer(const rawServer&) = delete;
  rawServer& operator=(const rawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;
  std::vector<receivedRequest> requests() const;
  int connections() const;
  // Waits (bounded) until a held request's connection was closed by the client.
  bool waitHeldClosed(std::chrono::seconds bound);
  // From now on the last `bytes` of each reply longer than that wait for releaseTails.
  void holdTails(std::size_t bytes);
  void releaseTails();

 private:
  void acceptLoop();
  void serve(int fd);
  void finish(int fd);

  handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<receivedRequest> requests_;
  int connections_ = 0;
  int heldClosed_ = 0;
  bool stopping_ = false;
  std::size_t tailBytes_ = 0;
  bool tailsReleased_ = false;
};

}  // namespace testsupport

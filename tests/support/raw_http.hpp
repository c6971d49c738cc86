#pragma once
// A blocking HTTP/1.1 client over a raw socket: tests send exact bytes and read exact replies.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct httpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header, matched without regard to case; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class rawConnection {
 public:
  explicit rawConnection(unsigned short port);
  ~rawConnection();
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool send(const std::string& bytes);
  // Reads one response; bodyless for replies to HEAD when headOnly is set.
  std::optional<httpResponse> read(bool headOnly = false,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the peer closed the connection (read gives EOF) within limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(15));
  void shutdownWrite();
  // Ends the connection abortively: the peer gets a reset, not an end of stream.
  void reset();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
httpResponse request(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport

/*
 * Speaks HTTP/1.1 over a blocking loopback socket, leaving the caller in control of the bytes
 * sent. rawConnection::read pulls data through fill into buf_, cuts one response off its front and
 * leaves the remainder for the next read, so replies on one connection are read in order.
 * request() wraps a connection, one send and one read for callers that need a single exchange.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace testsupport {

std::string httpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

// Tells an absent header from an empty one, which header() returns alike. read relies on this
// before converting Content-Length, as stoul throws on an empty string.
bool httpResponse::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

rawConnection::rawConnection(unsigned short port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // Without Nagle's algorithm small sends go out at once instead of waiting for the peer to
  // acknowledge earlier data.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

rawConnection::~rawConnection() {
  if (fd_ >= 0) close(fd_);
}

// The kernel may take only part of the bytes, so the loop continues from off. With MSG_NOSIGNAL a
// peer that has gone makes this return false rather than killing the test with SIGPIPE.
bool rawConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the sending half only: the peer reads end of stream, while its reply can still be read
// here.
void rawConnection::shutdownWrite() { shutdown(fd_, SHUT_WR); }

void rawConnection::reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  const linger now{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd_);
  // Keeps the destructor from closing a number that may have been given to another descriptor
  // meanwhile.
  fd_ = -1;
}

// Waits in poll first, so recv does not block past limit. Timeout, end of stream and error all
// give false; the caller cannot tell them apart.
bool rawConnection::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<httpResponse> rawConnection::read(bool headOnly, std::chrono::milliseconds limit) {
  // One deadline spans the head, the body and any interim replies; each fill gets just the time
  // that is left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  for (;;) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (left().count() <= 0 || !fill(left())) return std::nullopt;
    }
    httpResponse r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 " is 9 characters long, so the three digits start at index 9: "HTTP/1.1 200 OK"
    // gives 200. A status line without digits there makes stoi throw.
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // lineEnd is the CRLF before the next header line. The head was cut ahead of its final CRLF
    // pair, so the last line has no terminator and npos ends the loop.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                               : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (r.status == 100) continue;  // interim reply: the real one follows
    // A reply to HEAD may state a length yet carry no body, and waiting for one would run into the
    // deadline. Without Content-Length the body stays empty and later bytes remain in buf_.
    if (!headOnly && r.hasHeader("Content-Length")) {
      const std::size_t len = std::stoul(r.header("Content-Length"));
      while (buf_.size() < len) {
        if (left().count() <= 0 || !fill(left())) return std::nullopt;
      }
      // Takes exactly len bytes: with length 5 and "helloHTTP/1.1 ..." buffered, the body is
      // "hello" and the rest starts the next response.
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return r;
  }
}

// MSG_PEEK leaves any data in place for a later read. Unread data makes the answer false even if
// the peer has closed behind it, and so does a reset, where recv gives -1 instead of 0. Read the
// expected replies first.
bool rawConnection::closedByPeer(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

httpResponse request(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body, const std::map<std::string, std::string>& headers) {
  rawConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST states its length even when it is 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  auto r = c.read(method == "HEAD");
  if (!r) throw std::runtime_error("no response to " + method + " " + target);
  return *r;
}

}  // namespace testsupport

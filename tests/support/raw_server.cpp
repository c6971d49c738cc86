/*
 * Accepts loopback connections and answers them with whatever bytes a test's handler returns.
 * acceptLoop gives each connection its own thread running serve, which parses a request, records
 * it, calls the handler and sends the reply, then starts over until the connection ends in finish.
 * The records, counters, open descriptors and flags are shared under mu_, and cv_ announces held
 * connections that closed, released tails and shutdown. The destructor wakes the blocked threads
 * before it joins them.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace testsupport {

// rawReply(200, "hi") gives "HTTP/1.1 200 X", "Content-Length: 2", an empty line and "hi". Lines
// in extra land just before the empty line, so a missing CRLF there would leave the head
// unfinished.
std::string rawReply(int status, std::string_view body, std::string_view extra) {
  std::string r = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra;
  r += "\r\n";
  r += body;
  return r;
}

rawServer::rawServer(handler h) : handler_(std::move(h)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so bind lets the kernel choose one and getsockname reads it back into a.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1024) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

rawServer::~rawServer() {
  {
    // Shutting the sockets down makes a recv blocked in serve return. The lock must be released
    // before the joins, because workers need mu_ to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor goes first: it appends to workers_, which must not grow while the loop below
  // walks it.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listener_);
}

std::string rawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, since connection threads keep appending after the lock is released.
std::vector<receivedRequest> rawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int rawServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool rawServer::waitHeldClosed(std::chrono::seconds bound) {
  std::unique_lock lock(mu_);
  // heldClosed_ only grows, so after the first such close later calls return at once.
  return cv_.wait_for(lock, bound, [&] { return heldClosed_ > 0; });
}

void rawServer::holdTails(std::size_t bytes) {
  std::lock_guard lock(mu_);
  tailBytes_ = bytes;
  tailsReleased_ = false;
}

void rawServer::releaseTails() {
  {
    std::lock_guard lock(mu_);
    // tailBytes_ stays set: later long replies are still sent in two parts, but no longer wait
    // between them. Another holdTails makes them wait again.
    tailsReleased_ = true;
  }
  cv_.notify_all();
}

void rawServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    // A connection accepted while the destructor runs missed its shutdown of open_; starting a
    // worker for it could leave the join waiting on a silent client.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    // The descriptor is listed before its worker exists, so finish is sure to find it.
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void rawServer::serve(int fd) {
  std::string buf;
  char chunk[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return finish(fd);
    }
    receivedRequest r;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, giving "/a".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // pos stands on the CRLF before a header, hence the +2. For "GET / HTTP/1.1\r\nHost: x" it
    // starts at 14, the header is read from 16 and next is npos, which ends the loop.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = h.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value, because the map entry is overwritten.
      r.headers[name] = v == std::string::npos ? "" : h.substr(v);
      pos = next;
    }
    size_t length = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf.size() < length) {
      if (!fill()) return finish(fd);
    }
    r.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      // Recording comes before the handler runs, so requests() shows a request even while its
      // reply is held.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    // Called without mu_ and from several connection threads, so a handler that shares state must
    // guard it itself.
    std::string out = handler_(r);
    if (out.empty()) {
      // Bytes arriving during the hold are buffered but not parsed; the loop ends when the client
      // closes or the socket is shut down.
      while (fill()) {
      }
      {
        std::lock_guard lock(mu_);
        ++heldClosed_;
      }
      cv_.notify_all();
      return finish(fd);
    }
    std::size_t tail = 0;
    {
      std::lock_guard lock(mu_);
      // Only a reply longer than the tail is split: with 10 tail bytes, a reply of 100 sends 90
      // and holds 10, while one of 10 goes out whole.
      if (tailBytes_ != 0 && out.size() > tailBytes_) tail = tailBytes_;
    }
    if (tail != 0) {
      if (!sendAll(fd, std::string_view(out).substr(0, out.size() - tail))) return finish(fd);
      std::unique_lock lock(mu_);
      // stopping_ ends the wait too; otherwise the destructor would join a thread still waiting
      // for releaseTails.
      cv_.wait(lock, [&] { return tailsReleased_ || stopping_; });
      out.erase(0, out.size() - tail);
    }
    if (!sendAll(fd, out)) return finish(fd);
  }
}

void rawServer::finish(int fd) {
  // Removal and close share one lock, so the destructor cannot shut down a number that was closed
  // and already reused.
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace testsupport

// The request path in process: raw bytes, written at split points the input chooses, into a
// real session over a loopback connection (parser, body reader, router, gate, the deterministic
// handlers), and every byte written back checked to be a sequence of well-formed replies.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/logger.hpp"
#include "http/loop_state.hpp"
#include "http/session.hpp"
#include "main/service.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zedored;

namespace {

// The service as it ships without an API key, its sessions run on a loop of the target's own:
// each input's exchange runs to its end on this thread. The gate is part of the path, and so is
// the request line (the logger writes nowhere).
config fuzzConfig() {
  return loadConfig(variables({{"ZEDORED_TOKEN", "t0k"},
                               {"ZEDORED_BODY_LIMIT", "4096"},
                               {"ZEDORED_HEADER_LIMIT", "8192"},
                               {"ACCESS_LOG", "on"},
                               {"ZEDORED_LOOPS", "1"}}))
      .value();
}

struct world {
  asio::io_context io{1};
  drainState drain;
  loopState loop{io, drain};
  logger log{-1};
  config cfg = fuzzConfig();
  service svc{cfg, log};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

world& theWorld() {
  static world* w = new world();
  return *w;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One reply head: status line, fields each "Name: value" without bare CR or LF.
bool wellFormedHead(std::string_view head, std::size_t& contentLength) {
  if (head.size() < 12 || head.substr(0, 9) != "HTTP/1.1 " || !isDigit(head[9]) ||
      !isDigit(head[10]) || !isDigit(head[11])) {
    return false;
  }
  bool hasLength = false;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    const std::string_view line = head.substr(pos + 2, end - pos - 2);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : line) {
      if (c == '\r' || c == '\n') return false;
    }
    if (line.substr(0, colon) == "Content-Length") {
      contentLength = std::strtoul(std::string(line.substr(colon + 2)).c_str(), nullptr, 10);
      hasLength = true;
    }
    pos = end;
  }
  return hasLength;
}

// The written bytes are replies back to back; one to HEAD carries no body.
void checkReplies(std::string_view out) {
  while (!out.empty()) {
    const std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) std::abort();
    std::size_t length = 0;
    if (out.substr(0, 10) == "HTTP/1.1 1") {  // an interim reply: a status line alone
      if (out.substr(0, headEnd) != "HTTP/1.1 100 Continue") std::abort();
      out.remove_prefix(headEnd + 4);
      continue;
    }
    if (!wellFormedHead(out.substr(0, headEnd), length)) std::abort();
    out.remove_prefix(headEnd + 4);
    // No body of the service's starts like a status line: this is the reply to a HEAD.
    if (length != 0 && (out.empty() || out.substr(0, 9) == "HTTP/1.1 ")) continue;
    if (out.size() < length) {
      if (std::getenv("FUZZ_DEBUG")) std::fprintf(stderr, "short body: want %zu, have [%.*s]\n", length, int(out.size()), out.data());
      std::abort();
    }
    out.remove_prefix(length);
  }
}

asio::awaitable<void> client(tcp::socket sock, std::vector<std::string_view> pieces,
                             std::string& out) {
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  for (auto piece : pieces) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece), tuple);
    (void)n;
    if (ec) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    out.append(buf.data(), n);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  world& w = theWorld();
  // The first two bytes choose the split points: each piece a length from 1 to 64 bytes.
  std::uint32_t seed = data[0] | (data[1] << 8);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + (seed >> 16) % 64);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  // libFuzzer's timers interrupt system calls: these two are simply tried again.
  tcp::socket clientSock(w.io);
  boost::system::error_code ec;
  do {
    clientSock.close(ec);
    clientSock.connect(w.acceptor.local_endpoint(), ec);
  } while (ec == asio::error::interrupted);
  if (ec) std::abort();
  // A connect that a timer interrupted may still complete in the kernel, leaving that earlier
  // try in the backlog before this one: only clientSock's own connection is served, or its
  // requests would wait for ever.
  const tcp::endpoint clientEnd = clientSock.local_endpoint(ec);
  if (ec) std::abort();
  tcp::socket serverSock(w.io);
  for (;;) {
    w.acceptor.accept(serverSock, ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) std::abort();
    boost::system::error_code peerEc;
    if (serverSock.remote_endpoint(peerEc) == clientEnd && !peerEc) break;
    serverSock.close(peerEc);
  }
  std::string out;
  w.drain.live.fetch_add(1);
  asio::co_spawn(w.io, runSession(w.loop, w.svc.routes(), w.svc.settings(), std::move(serverSock)),
                 asio::detached);
  asio::co_spawn(w.io, client(std::move(clientSock), std::move(pieces), out), asio::detached);
  w.io.restart();
  w.io.run();
  if (std::getenv("FUZZ_DEBUG")) std::fprintf(stderr, "out: [%s]\n", out.c_str());
  checkReplies(out);
  return 0;
}

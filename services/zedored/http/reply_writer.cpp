#include "http/reply_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <tuple>
#include <vector>

namespace zedored {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
// Ranges of memory handed to one send; a reply's pieces rarely come near it.
constexpr std::size_t maxGather = 64;

// The head, then the body's ranges in order; the buffers point into head and w.
std::vector<asio::const_buffer> pieceBuffers(std::string_view head, const reply& w) {
  std::vector<asio::const_buffer> out;
  out.reserve(w.pieces.size() + 1);
  out.emplace_back(head.data(), head.size());
  for (const auto& r : w.pieces) out.emplace_back(w.body.data() + r.offset, r.length);
  return out;
}

error_code lastError() { return {errno, boost::system::system_category()}; }

// The head and the pieces as one sequence of segments: segment 0 is the head, segment i the
// piece i - 1. A segment in the block goes out with sendfile, a run of the others with one send.
asio::awaitable<std::tuple<error_code, std::size_t>> writeWithBlock(tcp::socket& sock,
                                                                    std::string_view head,
                                                                    const reply& w) {
  error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::size_t{0}};
  std::size_t sent = 0;
  const int fd = sock.native_handle();
  const std::size_t count = w.pieces.size() + 1;
  const auto inBlock = [&](std::size_t i) { return i != 0 && w.pieces[i - 1].inBlock; };
  const auto memory = [&](std::size_t i) -> std::string_view {
    if (i == 0) return head;
    const bodyRange& r = w.pieces[i - 1];
    return {w.body.data() + r.offset, r.length};
  };
  std::size_t seg = 0;
  std::size_t done = 0;  // bytes of segment seg already sent
  while (seg < count) {
    ssize_t n = 0;
    if (inBlock(seg)) {
      const bodyRange& r = w.pieces[seg - 1];
      if (r.length == 0) {
        ++seg;
        continue;
      }
      auto at = static_cast<off_t>(r.offset + done);
      n = ::sendfile(fd, w.block->fd(), &at, r.length - done);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        done += static_cast<std::size_t>(n);
        if (done == r.length) {
          ++seg;
          done = 0;
        }
        continue;
      }
      if (n == 0) {  // the block is shorter than its ranges say
        co_return std::tuple{make_error_code(boost::system::errc::io_error), sent};
      }
    } else {
      std::array<iovec, maxGather> iov{};
      std::size_t k = 0;
      std::size_t i = seg;
      for (std::size_t skip = done; i < count && k < maxGather && !inBlock(i); ++i, skip = 0) {
        const std::string_view m = memory(i);
        iov[k].iov_base = const_cast<char*>(m.data() + skip);  // NOLINT: iovec is not const
        iov[k].iov_len = m.size() - skip;
        ++k;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = k;
      // More follows: let the kernel fill whole segments instead of pushing these bytes alone.
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (i < count ? MSG_MORE : 0));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
          const std::size_t rest = memory(seg).size() - done;
          if (left < rest) {
            done += left;
            break;
          }
          left -= rest;
          ++seg;
          done = 0;
        }
        // Empty segments a send does not reach are passed over here.
        while (seg < count && !inBlock(seg) && memory(seg).size() == done) {
          ++seg;
          done = 0;
        }
        continue;
      }
      if (n == 0) {
        // Only empty segments were left in this run.
        seg = i;
        done = 0;
        continue;
      }
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple{lastError(), sent};
    auto [waited] = co_await sock.async_wait(tcp::socket::wait_write, tupleAwaitable);
    if (waited) co_return std::tuple{waited, sent};
  }
  co_return std::tuple{error_code{}, sent};
}

}  // namespace

// Not a coroutine: the common replies go straight to one gathered write, with no frame of their
// own on every request.
asio::awaitable<std::tuple<error_code, std::size_t>> writeReply(tcp::socket& sock,
                                                                std::string_view head,
                                                                const reply& w, bool headOnly) {
  const asio::const_buffer headBuffer(head.data(), head.size());
  if (headOnly) return asio::async_write(sock, headBuffer, tupleAwaitable);
  if (w.pieces.empty()) {
    return asio::async_write(
        sock, std::array<asio::const_buffer, 2>{headBuffer, asio::buffer(w.body)}, tupleAwaitable);
  }
  if (!w.block) return asio::async_write(sock, pieceBuffers(head, w), tupleAwaitable);
  return writeWithBlock(sock, head, w);
}

}  // namespace zedored

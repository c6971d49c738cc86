// The write path of replies over real sockets: the bytes a peer receives are the head and the
// whole body, however the body is held (whole, ranges of itself, ranges of a sealed block) and
// however slowly the peer reads; a peer that leaves mid-reply ends the write with an error.
#include "http/reply_writer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "main/replies.hpp"
#include "plan/records.hpp"

namespace zedored {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Characters that escape in every way, a cut sequence, line separators, 4-byte characters.
std::string awkwardText(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "plain words <&> \"quoted\"\n\t\x01 \xe2\x80\x94\xe2\x80\xa8\xf0\x9f\x98\x80\xe2\x80 ";
  return s;
}

struct writeCase {
  const char* name;
  reply w;
  std::string plainBody;  // the body as one string, the way a small reply is sent
};

std::vector<writeCase> cases() {
  std::vector<writeCase> out;
  {
    writeCase c{"whole body", {}, {}};
    writeJSON(c.w, 200, healthStatus{});
    c.plainBody = c.w.body;
    out.push_back(std::move(c));
  }
  // A deterministic split's shape: numbered heads viewing one long tail, from the block.
  static const std::string tail = awkwardText(700'000);
  static const std::string other = awkwardText(90'000) + "!";
  static std::vector<subTask> split;
  if (split.empty()) {
    for (const char* head : {"1/4 of:\n\n", "2/4 of:\n\n", "3/4 of:\n\n", "4/4 of:\n\n"}) {
      split.push_back(subTask{"part", head, std::vector<std::string>{"c"}, 0.25, tail});
    }
    split.push_back(subTask{"part", "x", std::nullopt, 0.5, other});
  }
  const atomizeReply plan{"m", "n", split};
  std::string plain;
  appendJSON(plain, plan);
  plain.push_back('\n');
  // Listed as pieces, from the block or, without one, as ranges of the body itself.
  const auto listed = [&](const char* name, bool noBlock) {
    writeCase c{name, {}, plain};
    c.w.status = 200;
    c.w.contentType = "application/json";
    bodyPieces pieces;
    pieces.blockMinimum = longTextMinimum;
    pieces.noBlock = noBlock;
    appendJSON(c.w.body, plan, &pieces);
    c.w.body.push_back('\n');
    finishPieces(pieces, c.w.body);
    c.w.pieces = std::move(pieces.ranges);
    c.w.block = std::move(pieces.block);
    return c;
  };
  out.push_back(listed("split from the block", false));
  out.push_back(listed("split as ranges of the body", true));
  {
    // As the service writes it: tails this size stay in the body.
    writeCase c{"split as the service writes it", {}, plain};
    writeJSON(c.w, 200, plan);
    out.push_back(std::move(c));
  }
  {
    // Block ranges first, last, back to back and empty, around empty and one-byte ranges of the
    // body.
    writeCase c{"hand-made layout", {}, {}};
    auto block = sealedText::create();
    EXPECT_TRUE(block);
    const std::string a = awkwardText(300'000);
    const std::string b = "0123456789";
    EXPECT_TRUE(block->append(a) && block->append(b) && block->seal());
    // A long range of the body too, which a full socket takes only in part.
    const std::string big = awkwardText(200'000);
    c.w.body = "<x>" + big;
    c.w.pieces = {{0, a.size(), true},  {a.size(), b.size(), true}, {0, 0, false},
                  {1, 1, false},        {0, a.size(), true},        {0, 3, false},
                  {5, 0, true},         {3, big.size(), false},     {a.size() + 2, 5, true}};
    c.w.block = block;
    c.plainBody = a + b + "x" + a + "<x>" + big + b.substr(2, 5);
    out.push_back(std::move(c));
  }
  return out;
}

// A connected pair on loopback: the service's end on io, the peer's a plain blocking socket.
struct socketPair {
  asio::io_context io;
  tcp::socket server{io};
  int peer = -1;

  // bufferBytes: shrink both ends' buffers so that the writer meets a full socket again and again.
  explicit socketPair(int bufferBytes = 0) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (bufferBytes != 0) {
      ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    acceptor.accept(server);
    if (bufferBytes != 0) {
      const int fd = server.native_handle();
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
  }
  ~socketPair() {
    if (peer >= 0) ::close(peer);
  }
  socketPair(const socketPair&) = delete;
  socketPair& operator=(const socketPair&) = delete;

  // Starts the write on its own thread; the service's end closes once it is done.
  std::future<boost::system::error_code> write(std::string head, const reply& w, bool headOnly) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    asio::co_spawn(
        io,
        [this, head = std::move(head), &w, headOnly]() -> asio::awaitable<boost::system::error_code> {
          const auto [ec, n] = co_await writeReply(server, head, w, headOnly);
          const std::size_t want = head.size() + (headOnly ? 0 : w.wireSize());
          if (!ec && n != want) co_return make_error_code(boost::system::errc::message_size);
          co_return ec;
        },
        [this, done](std::exception_ptr, boost::system::error_code ec) {
          boost::system::error_code ignored;
          server.close(ignored);
          done->set_value(ec);
        });
    runner = std::thread([this] { io.run(); });
    return f;
  }
  std::thread runner;

  // Reads until the service's end closes, chunk bytes per read; at most stopAfter bytes.
  std::string readAll(std::size_t chunk, std::size_t stopAfter = SIZE_MAX) {
    std::string got;
    std::vector<char> buf(chunk);
    while (got.size() < stopAfter) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) break;  // generous: only a hang trips it
      const ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
  }
};

class replyWriterTest : public ::testing::Test {
 protected:
  // sendfile cannot be told not to raise SIGPIPE; the service ignores it, and so does this test.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(replyWriterTest, PeerReceivesHeadAndWholeBody) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n";
  const struct {
    const char* name;
    int bufferBytes;
    std::size_t chunk;
    bool headOnly;
  } modes[] = {
      {"fast reader", 0, 1 << 16, false},
      {"slow reader, small buffers", 4096, 997, false},
      {"head only", 0, 1 << 16, true},
  };
  for (const auto& c : cases()) {
    ASSERT_EQ(wholeBody(c.w), c.plainBody) << c.name;
    ASSERT_EQ(c.w.wireSize(), c.plainBody.size()) << c.name;
    for (const auto& m : modes) {
      socketPair s(m.bufferBytes);
      auto result = s.write(head, c.w, m.headOnly);
      const std::string got = s.readAll(m.chunk);
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << c.name << ", " << m.name;
      EXPECT_FALSE(result.get()) << c.name << ", " << m.name;
      s.runner.join();
      const std::string want = head + (m.headOnly ? std::string() : c.plainBody);
      EXPECT_EQ(got.size(), want.size()) << c.name << ", " << m.name;
      EXPECT_TRUE(got == want) << c.name << ", " << m.name;
    }
  }
}

TEST_F(replyWriterTest, PeerLeavingMidReplyEndsTheWriteWithAnError) {
  const auto all = cases();
  const auto& split = all[1];
  ASSERT_TRUE(split.w.block);
  socketPair s(4096);
  auto result = s.write("HTTP/1.1 200 OK\r\n\r\n", split.w, false);
  const std::string got = s.readAll(4096, 64 * 1024);
  EXPECT_GE(got.size(), 64u * 1024);
  // Unread bytes make the close a reset: the next send fails rather than waits.
  ::close(s.peer);
  s.peer = -1;
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  s.runner.join();
}

}  // namespace
}  // namespace zedored

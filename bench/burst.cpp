// Burst load generator: opens N connections first, then sends one request on each at once and
// reads every reply, so exactly N requests are in flight together (wrk cannot do "all at once,
// exactly once"). With --idle the connections stay open after their replies until a line (or EOF)
// arrives on standard input, so a script can read the server's memory meanwhile.
//
// Prints one line of key=value pairs; with --idle, "idle-ready" follows once all replies are in.
//
// With --rate R --duration S it is an open-loop generator instead: a fresh connection and one
// request every 1/R seconds for S seconds, whether or not earlier replies have come, each timed
// from its connect to its reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Settings for both modes, filled by parse and read-only afterwards. A rate above 0 selects the
// open-loop mode, which takes its request count from rate and duration and does not read
// connections, connectWindow or idle.
struct options {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 10'000;
  std::string method = "POST";
  std::string path = "/v1/atomize";
  std::string bodyFile;
  std::string model;         // counted when the reply carries "model":"<this>"
  int connectWindow = 512;   // connects in progress at once, to stay within the accept backlog
  // In a burst this one budget covers connecting and gathering replies together; in the open-loop
  // mode it is the extra time allowed after the schedule ends.
  double timeoutSeconds = 60;
  bool idle = false;
  double rate = 0;  // requests per second; 0: one burst
  double durationSeconds = 0;
};

// A burst connection waits in connected until every connect is settled, then sends. The open-loop
// mode skips that state and goes straight from connecting to sending. done and failed are final,
// except that a burst connect may be retried before failed is set for good.
enum class phase : unsigned char { fresh, connecting, connected, sending, reading, done, failed };

// One connection and its progress. Its index in the vector is what epoll hands back with each
// event, so the vector is sized once and never reordered. fd is -1 whenever no descriptor is held,
// which the idle count depends on.
struct conn {
  int fd = -1;
  phase state = phase::fresh;
  int attempts = 0;
  // Bytes of the shared request already accepted by the kernel; a partial send resumes from this
  // offset.
  std::size_t sent = 0;
  std::string in;
  clock_type::time_point start;
  double latencyMs = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: burst --port P [--host H] [--connections N] [--method M] [--path P]\n"
               "             [--body FILE] [--model NAME] [--connect-window K] [--timeout S]"
               " [--idle]\n"
               "             [--rate R --duration S]\n");
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the word after the option and moves i past it, so the loop does not read the value as
    // another option. An option at the very end of the line has no value and ends in usage(),
    // which does not return.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = std::atoi(value().c_str());
    else if (a == "--connections") o.connections = std::atoi(value().c_str());
    else if (a == "--method") o.method = value();
    else if (a == "--path") o.path = value();
    else if (a == "--body") o.bodyFile = value();
    else if (a == "--model") o.model = value();
    else if (a == "--connect-window") o.connectWindow = std::atoi(value().c_str());
    else if (a == "--timeout") o.timeoutSeconds = std::atof(value().c_str());
    else if (a == "--idle") o.idle = true;
    else if (a == "--rate") o.rate = std::atof(value().c_str());
    else if (a == "--duration") o.durationSeconds = std::atof(value().c_str());
    else usage();
  }
  // atoi gives 0 for text that is not a number, so a mistyped port, connection count or window is
  // caught here too. A window of 0 would let no connect start.
  if (o.port <= 0 || o.connections <= 0 || o.connectWindow <= 0) usage();
  return o;
}

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Status code and, once the whole reply is buffered, its size; 0 while more bytes are needed.
// Appends what the socket holds now to in; true when the peer closed or the socket failed.
bool readAvailable(int fd, std::string& in, char* chunk, std::size_t size) {
  // Reads until the socket has nothing left, so one wakeup takes in a reply that spans many
  // chunks. The sockets are non-blocking, which is what ends the loop with EAGAIN while the peer
  // is still open.
  for (;;) {
    const ssize_t r = recv(fd, chunk, size, 0);
    if (r > 0) {
      in.append(chunk, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Bytes received before a close are already in the buffer, so callers test for a complete
    // reply first and treat the close as a loss only if there is none.
    return r == 0 || errno != EAGAIN;
  }
}

// Called again from the start of the buffer after each read. It returns head plus body size, so a
// 40-byte head with Content-Length 5 gives 0 until 45 bytes are buffered, then 45. A reply without
// the field counts as complete at the end of its head.
std::size_t completeReply(const std::string& in, int& status, std::size_t& headEnd) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  headEnd = end + 4;
  // The code follows "HTTP/1.1 ", which is 9 characters long, and atoi stops at the space after
  // the digits.
  status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
  std::size_t length = 0;
  std::size_t pos = in.find("\r\n");
  // pos is the line break before the field being examined. The last field's own line break is
  // where the blank line was found, so next becomes equal to end there and the loop stops; a head
  // without fields never enters it.
  while (pos < end) {
    const std::size_t next = in.find("\r\n", pos + 2);
    const std::string_view line(in.data() + pos + 2, next - pos - 2);
    constexpr std::string_view name = "content-length:";
    // Field names are case-insensitive, so the reply's side is lowered to match a name that is
    // already lower case. The size test comes first because equal reads name.size() characters of
    // the line.
    if (line.size() > name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char x, char y) { return x == std::tolower(static_cast<unsigned char>(y)); })) {
      length = std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    pos = next;
  }
  return in.size() >= headEnd + length ? headEnd + length : 0;
}

// Picks the sample at index q times the count, rounded down, without interpolation. With 4
// samples, 0.50 gives index 2 and 0.99 gives index 3; the min keeps a q of 1 inside the vector.
// The caller's vector is left sorted.
double percentile(std::vector<double>& lat, double q) {
  std::sort(lat.begin(), lat.end());
  return lat.empty() ? 0.0
                     : lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))];
}

// The open-loop mode: connections started on a schedule, each sending once and read to its reply.
int steady(const options& o, const std::string& request, const sockaddr_in& addr) {
  // 200 per second for 5 seconds gives 1000 requests; a fraction is dropped, so 0.5 per second for
  // 5 seconds gives 2.
  const auto total = static_cast<std::size_t>(o.rate * o.durationSeconds);
  std::vector<conn> conns(total);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<epoll_event> events(4096);
  const auto t0 = clock_type::now();
  // Each time is worked out from t0 and not from the previous request, so delays do not add up. At
  // 200 per second, request 50 is due 250 ms after the start.
  const auto due = [&](std::size_t i) {
    return t0 + std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::duration<double>(static_cast<double>(i) / o.rate));
  };
  const auto deadline =
      t0 + std::chrono::duration_cast<clock_type::duration>(
               std::chrono::duration<double>(o.durationSeconds + o.timeoutSeconds));
  std::size_t next = 0;
  int pending = 0, replies = 0, status200 = 0, modelReplies = 0, lost = 0;
  const std::string modelNeedle = "\"model\":\"" + o.model + "\"";
  std::vector<double> lat;
  char chunk[64 * 1024];
  // Ends a connection either way and must run once for each one counted in pending. The descriptor
  // leaves epoll before it is closed, while its number still refers to this socket.
  const auto finish = [&](conn& c, bool failed) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.state = failed ? phase::failed : phase::done;
    // Swapping with an empty string gives the buffer's memory back, which clear() would normally
    // keep, so finished replies do not pile up over a long run.
    std::string().swap(c.in);
    lost += failed;
    --pending;
  };
  // A modification replaces the whole registration, so the index has to be supplied again along
  // with the new event mask.
  const auto watch = [&](conn& c, std::size_t i, std::uint32_t what) {
    epoll_event ev{};
    ev.events = what;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  };
  while ((next < total || pending > 0) && clock_type::now() < deadline) {
    // Starts everything that is due, not just one, so after a slow pass the loop catches up with
    // the schedule without waiting for replies.
    while (next < total && clock_type::now() >= due(next)) {
      conn& c = conns[next];
      // Taken before the socket exists, so the latency includes the time spent connecting.
      c.start = clock_type::now();
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        close(c.fd);
        c.fd = -1;
        c.state = phase::failed;
        ++lost;
      } else {
        c.state = phase::connecting;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = next;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++pending;
      }
      ++next;
    }
    // Sleeps at most 10 ms, and less when the next request is due sooner. The remainder is cut to
    // whole milliseconds, so 2.7 ms waits 2 and the loop then polls with 0 until the time comes; a
    // time already past is clamped to 0.
    int waitMs = 10;
    if (next < total) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(due(next) - clock_type::now());
      waitMs = static_cast<int>(std::clamp<long>(until.count(), 0, 10));
    }
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), waitMs);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      conn& c = conns[i];
      if (c.state == phase::connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect reports writable on failure as well as on success; SO_ERROR tells
        // the two apart.
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          finish(c, true);
          continue;
        }
        // The event that proved the connection also means there is room to write, so control runs
        // on into the send below.
        c.state = phase::sending;
      }
      if (c.state == phase::sending) {
        const ssize_t w =
            send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          finish(c, true);
          continue;
        }
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        // The rest goes out on a later event. EAGAIN ends up here too, with sent unchanged.
        if (c.sent < request.size()) {
          watch(c, i, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
          continue;
        }
        c.state = phase::reading;
        // Write interest is dropped because an idle socket is nearly always writable and would
        // wake the loop without pause. A reply that is already waiting is reported by the next
        // epoll_wait, since the registration is level-triggered.
        watch(c, i, EPOLLIN | EPOLLRDHUP);
        continue;
      }
      if (c.state != phase::reading) continue;
      const bool closed = readAvailable(c.fd, c.in, chunk, sizeof chunk);
      int status = 0;
      std::size_t headEnd = 0;
      const std::size_t whole = completeReply(c.in, status, headEnd);
      if (whole == 0) {
        if (closed) finish(c, true);
        continue;
      }
      lat.push_back(msSince(c.start));
      ++replies;
      status200 += status == 200;
      // Only the body is searched, so header text cannot match, and the view avoids copying it.
      if (!o.model.empty() && std::string_view(c.in).substr(headEnd, whole - headEnd).find(
                                  modelNeedle) != std::string_view::npos) {
        ++modelReplies;
      }
      finish(c, false);
    }
  }
  // Computed before the printf, whose percentile calls reorder lat in an unspecified order.
  // Whatever is still pending at the deadline is printed as unanswered, separately from lost.
  const double maxMs = lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end());
  std::printf(
      "requests=%zu rate=%.1f duration_s=%.1f replies=%d status200=%d model=%d lost=%d "
      "unanswered=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
      total, o.rate, o.durationSeconds, replies, status200, modelReplies, lost, pending,
      percentile(lat, 0.50), percentile(lat, 0.99), maxMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  // Every connection is a descriptor; the soft limit is usually far below the hard one.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string body;
  if (!o.bodyFile.empty()) {
    std::ifstream f(o.bodyFile, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "burst: cannot read %s\n", o.bodyFile.c_str());
      return 2;
    }
    std::ostringstream s;
    s << f.rdbuf();
    body = s.str();
  }
  std::string request = o.method + " " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" +
                        std::to_string(o.port) + "\r\n";
  // Without a body file the request has no Content-Length at all, while an empty file still sends
  // one of 0.
  if (!o.bodyFile.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  // Accepts only dotted numeric addresses; a host name such as localhost is refused here because
  // no lookup is done.
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "burst: bad IPv4 address %s\n", o.host.c_str());
    return 2;
  }
  if (o.rate > 0) return steady(o, request, addr);

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<conn> conns(static_cast<std::size_t>(o.connections));
  std::vector<epoll_event> events(4096);
  // Fixed before the first connect, so slow connecting leaves less time for the replies.
  const auto deadline =
      clock_type::now() + std::chrono::milliseconds(static_cast<long>(o.timeoutSeconds * 1000));
  int connectFailures = 0;

  // Begins one attempt for slot i and reports through the state: connecting, or failed when
  // connect is refused at once. Callers keep the inProgress count themselves. Each attempt gets a
  // new descriptor, so a retry registers with epoll afresh.
  auto startConnect = [&](std::size_t i) {
    conn& c = conns[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "burst: socket: %s\n", std::strerror(errno));
      std::exit(1);
    }
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++c.attempts;
    c.state = phase::connecting;
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      c.state = phase::failed;
      close(c.fd);
      c.fd = -1;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };

  // Phase 1: connect everything, a window at a time.
  const auto connectStart = clock_type::now();
  std::size_t next = 0;
  int inProgress = 0;
  int connected = 0;
  while ((next < conns.size() || inProgress > 0) && clock_type::now() < deadline) {
    // Refills the window as connects settle: with 512 allowed and 30 just finished, 30 more start
    // before the next wait.
    while (next < conns.size() && inProgress < o.connectWindow) {
      startConnect(next++);
      if (conns[next - 1].state == phase::connecting) {
        ++inProgress;
      } else {
        ++connectFailures;
      }
    }
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      conn& c = conns[events[k].data.u64];
      if (c.state != phase::connecting) continue;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // Leaves the window before the outcome is known; a retry that gets under way is counted in
      // again below.
      --inProgress;
      if (err != 0) {
        // A refused or reset attempt is retried a few times before it counts as lost.
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        // attempts already includes the one that just failed, so a connection gets three tries in
        // total.
        if (c.attempts < 3) {
          startConnect(events[k].data.u64);
          if (c.state == phase::connecting) ++inProgress;
        } else {
          c.state = phase::failed;
          ++connectFailures;
        }
        continue;
      }
      c.state = phase::connected;
      ++connected;
      epoll_event ev{};
      // Swaps write interest for read interest. Otherwise every connected socket would keep
      // reporting writable while the others are still connecting.
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = events[k].data.u64;
      epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }
  const double connectMs = msSince(connectStart);

  // Phase 2: one request on every connection, back to back.
  const auto sendStart = clock_type::now();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conn& c = conns[i];
    if (c.state != phase::connected) continue;
    // Taken per connection just before its own send, so latency here excludes connecting and the
    // time spent sending to the connections before it.
    c.start = clock_type::now();
    const ssize_t w = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN) {
      c.state = phase::failed;
      continue;
    }
    c.sent = w > 0 ? static_cast<std::size_t>(w) : 0;
    // A request the kernel took whole needs no epoll call, because phase 1 left the socket
    // watching for input. Only a partial or blocked send asks for write events.
    if (c.sent < request.size()) {
      c.state = phase::sending;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    } else {
      c.state = phase::reading;
    }
  }

  // Phase 3: gather the replies.
  int pending = 0;
  // Counted after all the sends, so the loop below waits only for connections that can still
  // answer.
  for (const conn& c : conns) pending += (c.state == phase::sending || c.state == phase::reading);
  int replies = 0;
  int status200 = 0;
  int modelReplies = 0;
  int lost = 0;
  std::string otherStatus;
  const std::string modelNeedle = "\"model\":\"" + o.model + "\"";
  char chunk[64 * 1024];
  // Moves a connection from pending to lost. The caller must go on to the next event, as fd is now
  // -1.
  auto fail = [&](conn& c) {
    c.state = phase::failed;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    ++lost;
    --pending;
  };
  while (pending > 0 && clock_type::now() < deadline) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      conn& c = conns[i];
      if (c.state != phase::sending && c.state != phase::reading) continue;
      if (c.state == phase::sending && (events[k].events & EPOLLOUT)) {
        const ssize_t w =
            send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          fail(c);
          continue;
        }
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        if (c.sent == request.size()) {
          c.state = phase::reading;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      // Reached in the sending state too, so an answer that arrives before the request is fully
      // sent is still read. An event that was only about writing stops here.
      if (!(events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      const bool closed = readAvailable(c.fd, c.in, chunk, sizeof chunk);
      int status = 0;
      std::size_t headEnd = 0;
      const std::size_t whole = completeReply(c.in, status, headEnd);
      if (whole == 0) {
        if (closed) fail(c);
        continue;
      }
      c.latencyMs = msSince(c.start);
      ++replies;
      --pending;
      if (status == 200) {
        ++status200;
      } else if (otherStatus.size() < 200) {
        otherStatus += std::to_string(status) + ",";
      }
      if (!o.model.empty() &&
          std::string_view(c.in).substr(headEnd, whole - headEnd).find(modelNeedle) !=
              std::string_view::npos) {
        ++modelReplies;
      }
      c.state = phase::done;
      // Releases the reply's memory, which matters most with --idle, where the connection itself
      // stays open.
      std::string().swap(c.in);
      // A connection held for idle mode keeps its descriptor and read interest, so a later close
      // by the server is noticed below.
      if (!o.idle || closed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
      }
    }
  }
  // Runs from the first send to the last reply, or to the deadline if some never came.
  const double wallMs = msSince(sendStart);

  std::vector<double> lat;
  for (const conn& c : conns) {
    if (c.state == phase::done) lat.push_back(c.latencyMs);
  }
  // Sorted once here, so pct can index directly and the last element is the maximum.
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))];
  };
  std::printf(
      "connections=%d connected=%d connect_failures=%d connect_ms=%.1f wall_ms=%.1f replies=%d "
      "status200=%d model=%d lost=%d unanswered=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f "
      "other_status=%s\n",
      o.connections, connected, connectFailures, connectMs, wallMs, replies, status200,
      modelReplies, lost, pending, pct(0.50), pct(0.99), lat.empty() ? 0.0 : lat.back(),
      otherStatus.empty() ? "-" : otherStatus.c_str());
  // Output to a pipe is buffered, so without the flush a waiting script would not see the result
  // while the connections are held.
  std::fflush(stdout);
  if (!o.idle) return 0;

  // Idle mode: hold the connections until told to stop, counting those the server closes.
  int open = 0;
  // Counts descriptors still held and not replies, so a connection left waiting at the deadline is
  // included.
  for (const conn& c : conns) open += c.fd >= 0;
  std::printf("idle-ready open=%d\n", open);
  std::fflush(stdout);
  epoll_event in{};
  in.events = EPOLLIN;
  // Connection indices count up from 0 and cannot reach the all-ones value, so it marks standard
  // input among the events.
  in.data.u64 = ~std::uint64_t{0};
  epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &in);
  int closedByServer = 0;
  bool stop = false;
  while (!stop) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == ~std::uint64_t{0}) {
        stop = true;
        // The rest of the batch is still handled, so closes that arrive together with the stop
        // signal are counted.
        continue;
      }
      conn& c = conns[events[k].data.u64];
      if (c.fd < 0) continue;
      // Removing and closing the descriptor also stops level-triggered epoll from reporting the
      // same close again, so each connection is counted once.
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      c.fd = -1;
      ++closedByServer;
    }
  }
  std::printf("idle_closed_by_server=%d\n", closedByServer);
  return 0;
}

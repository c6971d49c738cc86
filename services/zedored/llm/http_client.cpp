#include "llm/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "llm/curl_api.hpp"
#include "llm/redirect.hpp"

namespace zedored {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Precondition of everything below: the client was made with libcurl loaded.
const curlApi& curl() { return loadedCurlApi(); }

struct loopState;
struct originGate;
struct transfer;

// One socket curl watches. Waits hold a shared_ptr, so a wait that ends after the socket
// was closed (its number maybe reused) finds `closed` set and does nothing.
struct sockState {
  sockState(asio::io_context& loop, curl_socket_t fd, bool owned)
      : desc(loop), fd(fd), owned(owned) {}
  asio::posix::stream_descriptor desc;
  curl_socket_t fd;
  bool owned;  // opened by us, so asio closes it; otherwise curl's own (the resolver's wake-up)
  bool closed = false;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits curl last asked for
  bool inPending = false;
  bool outPending = false;
  originGate* gate = nullptr;  // set once a call of that origin ran on this connection
  int localPort = 0;
  bool settled = false;  // the server's first bytes after the set-up were read
  // Who opened it (compared, never followed: it may be gone), and when its TCP connect was seen
  // to complete: the first time it could be written.
  const transfer* opener = nullptr;
  std::chrono::steady_clock::time_point writableAt{};
};

// One call's state for the hop in flight. It lives in the send coroutine's frame and is
// linked into its loop's list so the client's destructor can detach it.
struct transfer {
  explicit transfer(loopState& l);
  ~transfer();
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  // Re-homes the call on another multi of its loop. Precondition: not in curl, not queued.
  void moveTo(loopState& l);
  void finish(CURLcode rc);
  void cancel();
  void wake();
  auto wait();

  loopState* loop;
  requestContext* watched = nullptr;  // whose cancel watcher points at this transfer
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::size_t cap = 0;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool attached = false;  // added to the multi
  bool done = false;
  bool cancelled = false;
  CURLcode code = CURLE_OK;
  std::chrono::steady_clock::time_point deadline;
  std::optional<asio::any_completion_handler<void()>> waiter;
  transfer* prev = nullptr;
  transfer* next = nullptr;
  // Set while the hop goes to a multiplexing origin: the gate decides when it enters curl.
  originGate* gate = nullptr;
  bool queued = false;  // waiting in gate's queue, not yet in curl
  bool sent = false;    // the whole request was handed to the connection
  int localPort = 0;    // of the connection the hop runs on, once it has one
  std::optional<asio::steady_timer> handshakeWatch;  // while this call opens a connection
  bool capped = false;  // the body reached cap and the transfer was stopped there
  bool headersDone = false;
  transfer* qprev = nullptr;
  transfer* qnext = nullptr;
};

// Admission to curl for one HTTPS origin on one loop. curl opens a connection per call until
// it knows the server multiplexes, and loads the CA store and runs a full handshake for each,
// so a burst of calls on a cold loop would open hundreds. Instead one call (the probe) opens
// the connection while the rest queue here; once it is up they all go in and share it as
// HTTP/2 streams, and if it fails they all get its error without paying for a handshake each.
// Another connection is opened (again by one probe) only when the open ones carry
// streamsPerConnection calls each.
struct originGate {
  transfer* probe = nullptr;  // the call whose connection is being opened
  transfer* head = nullptr;   // queued calls, oldest first
  transfer* tail = nullptr;
  std::size_t inCurl = 0;  // this origin's calls added to the multi
  // Its connections that completed their set-up, by local port. Until the server's SETTINGS
  // have been read, curl assumes a connection takes kStreamsBeforeSettings streams; putting
  // more on it then makes curl open further connections on its own and pile calls onto them,
  // past what the server accepts. The first read after set-up carries those SETTINGS.
  struct connection {
    int localPort;
    bool settled;
  };
  std::vector<connection> ready;

  std::size_t capacity(std::size_t perConnection) const;
  bool pumpPosted = false;
  bool serial = false;  // the origin answered over HTTP/1.x: no multiplexing to wait for

  void push(transfer* t);
  void unlink(transfer* t);
};

struct loopState {
  // gated: this multi carries the HTTPS calls, admitted per origin through gates.
  loopState(asio::io_context& l, const httpSettings& s, bool gated);
  ~loopState();
  loopState(const loopState&) = delete;
  loopState& operator=(const loopState&) = delete;

  void act(curl_socket_t fd, int events);
  void reapDone();
  void releaseUploadBuffers();
  void watch(const std::shared_ptr<sockState>& s, int dir);
  void ready(const std::shared_ptr<sockState>& s, int dir, boost::system::error_code ec);
  std::shared_ptr<sockState> track(curl_socket_t fd, bool owned);

  CURL* takeEasy();
  void giveEasy(CURL* e);

  originGate* gateFor(const std::string& key);
  void admit(transfer* t);
  void detach(transfer* t);
  void pump(originGate* g);
  void schedulePump(originGate* g);
  void connectionUp(transfer* t, const char* peerIP, int peerPort, int localPort);
  void probeFailed(originGate* g, const transfer* probe, CURLcode rc);
  void drive(int localPort);
  void watchHandshake(transfer* t);

  asio::io_context& loop;
  const httpSettings& settings;
  const bool gated;
  long hostLimit = 0;  // CURLMOPT_MAX_HOST_CONNECTIONS as last set
  CURLM* multi;
  CURLSH* share;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<sockState>> socks;
  std::vector<CURL*> pool;
  transfer* live = nullptr;
  std::vector<transfer*> sent;  // calls whose request went out during the current action
  std::unordered_map<std::string, std::unique_ptr<originGate>> gates;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // for posted pumps
};

constexpr std::size_t kPoolCap = 256;
constexpr long kIdleConnectionCap = 256;  // per multi
constexpr std::size_t kGateCap = 64;      // distinct origins gated per loop; more go straight in
// What curl assumes a new HTTP/2 connection takes until the server says (RFC 9113 advises
// servers to allow at least this many).
constexpr std::size_t kStreamsBeforeSettings = 100;
constexpr long kReceiveBuffer = 1024;      // curl's minimum; replies are read in pieces anyway
constexpr long kUploadBuffer = 16 * 1024;  // curl's minimum

// ---- curl callbacks: they only record state and arm asio waits, never call curl_multi_*.

int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* l = static_cast<loopState*>(userp);
  auto it = l->socks.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == l->socks.end()) return 0;
    auto s = it->second;
    s->want = 0;
    boost::system::error_code ec;
    if (s->owned) {
      s->desc.cancel(ec);  // the fd stays ours until the close callback
    } else {
      s->closed = true;
      s->desc.release();  // curl closes it right after this
      l->socks.erase(it);
    }
    return 0;
  }
  std::shared_ptr<sockState> s = it != l->socks.end() ? it->second : l->track(fd, false);
  if (!s) return -1;
  s->want = what;
  l->watch(s, CURL_POLL_IN);
  l->watch(s, CURL_POLL_OUT);
  return 0;
}

int onTimer(CURLM*, long ms, void* userp) {
  auto* l = static_cast<loopState*>(userp);
  if (ms < 0) {
    l->timer.cancel();
    return 0;
  }
  l->timer.expires_after(std::chrono::milliseconds(ms));
  l->timer.async_wait([l](boost::system::error_code ec) {
    if (!ec) l->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t onOpen(void* clientp, curlsocktype purpose, curl_sockaddr* a) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto* t = static_cast<transfer*>(clientp);
  auto s = t->loop ? t->loop->track(fd, true) : nullptr;
  if (!s) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  s->opener = t;
  return fd;
}

int onClose(void* clientp, curl_socket_t fd) {
  auto* l = static_cast<loopState*>(clientp);
  auto it = l->socks.find(fd);
  if (it == l->socks.end() || !it->second->owned) return ::close(fd);
  auto s = std::move(it->second);
  l->socks.erase(it);
  s->closed = true;
  if (originGate* g = s->gate) {
    // Fewer connections to share: queued calls may now need a probe of their own.
    std::erase_if(g->ready,
                  [&](const originGate::connection& c) { return c.localPort == s->localPort; });
    l->schedulePump(g);
  }
  boost::system::error_code ec;
  s->desc.close(ec);  // deregisters from the reactor before the fd number can be reused
  return 0;
}

// The address and port of a socket's own end, or of its peer's.
std::pair<std::string, int> endpointOf(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* p = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, p, &len) : ::getsockname(fd, p, &len)) != 0) return {"", -1};
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, ntohs(v6->sin6_port)};
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return {text, ntohs(v4->sin_port)};
}
// curl calls this once the hop has a connection that finished its set-up (TCP, TLS, ALPN),
// right before the request goes out, whether the connection is new or reused.
int onConnected(void* clientp, char* peerIP, char*, int peerPort, int localPort) {
  auto* t = static_cast<transfer*>(clientp);
  if (t->gate != nullptr && t->loop != nullptr)
    t->loop->connectionUp(t, peerIP, peerPort, localPort);
  return CURL_PREREQFUNC_OK;
}

size_t onBody(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  const size_t len = size * n;
  const size_t room = t->cap - std::min(t->cap, t->body.size());
  if (len > room) {
    // Past the cap the rest would only be dropped: stop the transfer instead of reading an
    // endless or inflating body to its end. The call still returns the capped bytes.
    t->body.append(p, room);
    t->capped = true;
    return 0;
  }
  t->body.append(p, len);
  return len;
}

size_t onHeader(char*, size_t size, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  if (size * n == 2) t->headersDone = true;  // the blank line; interim replies end with one too
  return size * n;
}

// ---- loopState

loopState::loopState(asio::io_context& l, const httpSettings& s, bool gated)
    : loop(l),
      settings(s),
      gated(gated),
      multi(curl().multi_init()),
      share(curl().share_init()),
      timer(l) {
  if (!multi || !share) throw std::runtime_error("curl_multi_init failed");
  curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl().multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, s.streamsPerConnection);
  // After a burst over HTTP/1.1, where each call in flight had a connection of its own, only so
  // many idle ones are kept for reuse; the rest are closed as their calls end.
  curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnectionCap);
  // A loop's connections resume each other's TLS sessions: an extra connection to the
  // provider costs an abbreviated handshake. One thread per loop, so no share locks.
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

loopState::~loopState() {
  *alive = false;
  // Detach calls still in flight; their coroutines are destroyed by their stopped loop later.
  std::vector<asio::any_completion_handler<void()>> orphans;
  while (transfer* t = live) {
    live = t->next;
    if (t->attached) curl().multi_remove_handle(multi, t->easy);
    if (t->easy) curl().easy_cleanup(t->easy);
    t->easy = nullptr;
    t->attached = false;
    t->queued = false;
    t->gate = nullptr;
    t->loop = nullptr;
    t->prev = t->next = nullptr;
    if (t->watched) std::exchange(t->watched, nullptr)->clearOnCancel();
    if (t->waiter) orphans.push_back(std::move(*std::exchange(t->waiter, std::nullopt)));
  }
  curl().multi_cleanup(multi);  // closes cached connections through onClose
  for (CURL* e : pool) curl().easy_cleanup(e);
  curl().share_cleanup(share);
  for (auto& [fd, s] : socks) {
    s->closed = true;
    boost::system::error_code ec;
    if (s->owned) {
      s->desc.close(ec);
    } else {
      s->desc.release();
    }
  }
  socks.clear();
}

std::shared_ptr<sockState> loopState::track(curl_socket_t fd, bool owned) {
  if (auto it = socks.find(fd); it != socks.end()) {
    // A stale entry for a reused number: curl closed it without telling us. Released before the
    // new registration, since releasing deregisters the number from the reactor.
    it->second->closed = true;
    it->second->desc.release();
    socks.erase(it);
  }
  auto s = std::make_shared<sockState>(loop, fd, owned);
  boost::system::error_code ec;
  s->desc.assign(fd, ec);
  if (ec) return nullptr;
  socks.emplace(fd, s);
  return s;
}

void loopState::watch(const std::shared_ptr<sockState>& s, int dir) {
  bool& pending = dir == CURL_POLL_IN ? s->inPending : s->outPending;
  if (pending || s->closed || !(s->want & dir)) return;
  pending = true;
  // asio's wait has level semantics, so data curl left unread still completes it.
  s->desc.async_wait(dir == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write,
                     [this, s, dir](boost::system::error_code ec) { ready(s, dir, ec); });
}

void loopState::ready(const std::shared_ptr<sockState>& s, int dir, boost::system::error_code ec) {
  (dir == CURL_POLL_IN ? s->inPending : s->outPending) = false;
  if (s->closed) return;
  if (ec && ec != asio::error::operation_aborted) {
    // The wait itself failed; let curl find out on the socket rather than re-arming forever.
    act(s->fd, CURL_CSELECT_ERR);
    return;
  }
  if (!ec && dir == CURL_POLL_OUT && s->owned &&
      s->writableAt == std::chrono::steady_clock::time_point{}) {
    s->writableAt = std::chrono::steady_clock::now();
  }
  if (!ec && (s->want & dir)) {
    act(s->fd, dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (dir == CURL_POLL_IN && s->gate && !s->settled && !s->closed) {
      // curl has read what the server sent after the set-up, its SETTINGS among it.
      s->settled = true;
      for (auto& c : s->gate->ready) c.settled = c.settled || c.localPort == s->localPort;
      schedulePump(s->gate);
    }
  }
  // Re-arm if curl still wants this direction, also after a wait cancelled by a REMOVE.
  watch(s, dir);
}

void loopState::act(curl_socket_t fd, int events) {
  int running = 0;
  curl().multi_socket_action(multi, fd, events, &running);
  releaseUploadBuffers();
  reapDone();
}

// curl keeps a 16 KiB upload buffer per call until the call ends, though an HTTP/2 request
// body is copied out of it as soon as it is sent; thousands of calls then wait minutes with
// it idle. Asking for the (same) buffer size again makes curl free it; it is allocated anew
// should the call need to send again.
void loopState::releaseUploadBuffers() {
  for (transfer* t : sent) {
    if (t->attached) curl().easy_setopt(t->easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  }
  sent.clear();
}

int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(clientp);
  if (!t->sent && ultotal > 0 && ulnow >= ultotal && t->loop) {
    t->sent = true;
    t->loop->sent.push_back(t);  // not here: options may not change inside curl's callbacks
  }
  return 0;
}
void loopState::reapDone() {
  int left = 0;
  while (CURLMsg* m = curl().multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    const CURLcode rc = m->data.result;  // m is invalid once the handle is removed
    char* priv = nullptr;
    curl().easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<transfer*>(priv);
    originGate* g = t->gate;
    const bool probe = g && g->probe == t;
    detach(t);
    if (g && rc == CURLE_OK && !g->serial) {
      long version = 0;
      curl().easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
      // A server without HTTP/2 needs a connection per call: stop rationing them.
      if (version != CURL_HTTP_VERSION_2_0 && version != 0) {
        g->serial = true;
        schedulePump(g);
      }
    }
    // A probe that ends before its connection was up failed to connect.
    // A probe that ran out of its own call's time says nothing of the connection: the calls
    // behind it get a probe of their own (detach scheduled that).
    const bool ownDeadline =
        rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() >= t->deadline;
    if (probe && rc != CURLE_OK && !ownDeadline) probeFailed(g, t, rc);
    t->finish(rc);
  }
}

CURL* loopState::takeEasy() {
  if (pool.empty()) return curl().easy_init();
  CURL* e = pool.back();
  pool.pop_back();
  return e;
}

void loopState::giveEasy(CURL* e) {
  if (pool.size() >= kPoolCap) {
    curl().easy_cleanup(e);
    return;
  }
  curl().easy_reset(e);
  pool.push_back(e);
}

// ---- admission per origin

void originGate::push(transfer* t) {
  t->queued = true;
  t->qprev = tail;
  t->qnext = nullptr;
  (tail ? tail->qnext : head) = t;
  tail = t;
}

void originGate::unlink(transfer* t) {
  if (!t->queued) return;
  (t->qprev ? t->qprev->qnext : head) = t->qnext;
  (t->qnext ? t->qnext->qprev : tail) = t->qprev;
  t->qprev = t->qnext = nullptr;
  t->queued = false;
}

std::size_t originGate::capacity(std::size_t perConnection) const {
  std::size_t n = 0;
  for (const auto& c : ready)
    n += c.settled ? perConnection : std::min(perConnection, kStreamsBeforeSettings);
  return n;
}

originGate* loopState::gateFor(const std::string& key) {
  auto it = gates.find(key);
  if (it != gates.end()) return it->second.get();
  if (gates.size() >= kGateCap) return nullptr;
  return gates.emplace(key, std::make_unique<originGate>()).first->second.get();
}

// Hands the hop to curl now. On failure the call ends with that error.
void loopState::admit(transfer* t) {
  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(t->deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    if (t->gate && t->gate->probe == t) t->gate->probe = nullptr;
    t->finish(CURLE_OPERATION_TIMEDOUT);
    return;
  }
  // The whole call's deadline, counted from its start, whatever time it spent queued.
  curl().easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  if (CURLMcode mc = curl().multi_add_handle(multi, t->easy); mc != CURLM_OK) {
    if (t->gate && t->gate->probe == t) t->gate->probe = nullptr;
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl().multi_strerror(mc));
    t->finish(CURLE_FAILED_INIT);
    return;
  }
  t->attached = true;
  if (t->gate) ++t->gate->inCurl;
  if (t->gate && t->gate->probe == t) watchHandshake(t);
}

// curl bounds the TCP connect and the TLS set-up only together; a server that accepts and then
// stays silent in the handshake is cut off tlsHandshakeTimeout after the TCP connect instead.
void loopState::watchHandshake(transfer* t) {
  if (!t->handshakeWatch) t->handshakeWatch.emplace(loop);
  t->handshakeWatch->expires_after(std::chrono::seconds(1));
  t->handshakeWatch->async_wait([this, t](boost::system::error_code ec) {
    // Cancelled, ended, connected, or no longer this loop's probe (a later hop of the call).
    if (ec || !t->attached || t->localPort != 0 || t->loop != this || !t->gate ||
        t->gate->probe != t) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool stuck = false;
    for (const auto& [fd, s] : socks) {
      stuck = stuck || (s->opener == t && !s->gate &&
                        s->writableAt != std::chrono::steady_clock::time_point{} &&
                        now - s->writableAt >= settings.tlsHandshakeTimeout);
    }
    if (stuck) {
      originGate* g = t->gate;
      detach(t);
      std::snprintf(t->errbuf, sizeof t->errbuf, "TLS handshake timeout");
      probeFailed(g, t, CURLE_OPERATION_TIMEDOUT);
      t->finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    watchHandshake(t);
  });
}

void loopState::detach(transfer* t) {
  if (t->handshakeWatch) t->handshakeWatch->cancel();
  if (t->sent) std::erase(sent, t);
  if (t->queued && t->gate) t->gate->unlink(t);
  if (!t->attached) return;
  curl().multi_remove_handle(multi, t->easy);  // closes the connection now if it was in use
  t->attached = false;
  if (originGate* g = t->gate) {
    --g->inCurl;
    if (g->probe == t) g->probe = nullptr;
    if (g->head) schedulePump(g);
  }
}

void loopState::pump(originGate* g) {
  const auto perConnection = static_cast<std::size_t>(std::max(1L, settings.streamsPerConnection));
  // curl may open one connection per origin beyond those already up, and no more: calls it
  // cannot place yet (the server's SETTINGS unread, say) wait inside curl for room instead
  // of each opening a connection of its own.
  std::size_t most = 0;
  bool serial = false;
  for (const auto& [key, other] : gates) {
    most = std::max(most, other->ready.size());
    serial = serial || other->serial;
  }
  if (const long limit = serial ? 0 : static_cast<long>(most) + 1; limit != hostLimit) {
    hostLimit = limit;
    curl().multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
  }
  while (transfer* t = g->head) {
    const bool room = g->serial || g->inCurl < g->capacity(perConnection);
    if (!room && g->probe) return;  // wait for the connection being opened
    g->unlink(t);
    if (!room) g->probe = t;  // curl finds every connection full and opens one for it
    admit(t);
  }
}

void loopState::schedulePump(originGate* g) {
  if (g->pumpPosted || !*alive) return;
  g->pumpPosted = true;
  // Never from inside curl's callbacks: adding handles there is refused.
  asio::post(loop, [this, g, token = std::weak_ptr<bool>(alive)] {
    if (auto a = token.lock(); !a || !*a) return;
    g->pumpPosted = false;
    pump(g);
  });
}

void loopState::connectionUp(transfer* t, const char* peerIP, int peerPort, int localPort) {
  originGate* g = t->gate;
  t->localPort = localPort;
  if (std::none_of(g->ready.begin(), g->ready.end(),
                   [&](const originGate::connection& c) { return c.localPort == localPort; })) {
    // A new connection: find its socket by both of its ends (a local port alone may be shared
    // by connections to different peers), so its close can be counted.
    const std::pair<std::string, int> peer(peerIP != nullptr ? peerIP : "", peerPort);
    for (auto& [fd, s] : socks) {
      if (!s->owned || s->gate) continue;
      if (endpointOf(fd, false).second != localPort || endpointOf(fd, true) != peer) continue;
      s->gate = g;
      s->localPort = localPort;
      g->ready.push_back({localPort, false});
      break;
    }
  }
  if (g->probe == t) g->probe = nullptr;
  if (g->head) schedulePump(g);
}

// Makes curl send what it queued on the connection with this local port. Resuming a call on
// an HTTP/2 connection flushes that connection's pending frames; a pause and resume of another
// call on it changes nothing else for that call.
void loopState::drive(int localPort) {
  for (transfer* t = live; t; t = t->next) {
    if (t->attached && !t->done && t->localPort == localPort) {
      curl().easy_pause(t->easy, CURLPAUSE_ALL);
      curl().easy_pause(t->easy, CURLPAUSE_CONT);
      return;
    }
  }
}

// The probe could not connect. With no connection of the origin up, the calls queued behind
// it would meet the same failure, so they end with its error now instead of each trying.
void loopState::probeFailed(originGate* g, const transfer* probe, CURLcode rc) {
  g->probe = nullptr;
  if (!g->ready.empty()) {
    if (g->head) schedulePump(g);
    return;
  }
  while (transfer* w = g->head) {
    g->unlink(w);
    std::memcpy(w->errbuf, probe->errbuf, sizeof w->errbuf);
    w->finish(rc);
  }
}

// ---- transfer

transfer::transfer(loopState& l) : loop(&l) {
  next = l.live;
  if (next) next->prev = this;
  l.live = this;
}

transfer::~transfer() {
  if (watched) watched->clearOnCancel();
  if (loop) {
    loop->detach(this);
    if (easy) loop->giveEasy(easy);
    (prev ? prev->next : loop->live) = next;
    if (next) next->prev = prev;
  }
  curl().slist_free_all(headers);
}

void transfer::moveTo(loopState& l) {
  if (easy) loop->giveEasy(std::exchange(easy, nullptr));
  (prev ? prev->next : loop->live) = next;
  if (next) next->prev = prev;
  loop = &l;
  prev = nullptr;
  next = l.live;
  if (next) next->prev = this;
  l.live = this;
}

void transfer::wake() {
  if (!waiter) return;
  auto h = std::move(*waiter);
  waiter.reset();
  // Resume from the loop's queue, not from inside whoever finished or cancelled the call.
  asio::post(loop->loop.get_executor(), std::move(h));
}

void transfer::finish(CURLcode rc) {
  code = rc;
  done = true;
  wake();
}

void transfer::cancel() {
  if (done || !loop) return;
  cancelled = true;
  // curl 7.88 queues the reset of a removed HTTP/2 stream until something else drives its
  // connection, and the provider would go on working for nobody. So: the last call on a
  // connection takes the connection with it, and otherwise the connection is driven at once.
  const bool multiplexed = attached && loop->gated && localPort != 0;
  if (multiplexed) curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  loopState* l = loop;
  l->detach(this);
  done = true;
  wake();
  if (multiplexed) l->drive(localPort);
}

auto transfer::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        if (done) {
          asio::post(loop->loop.get_executor(), std::move(handler));
        } else {
          waiter.emplace(std::move(handler));
        }
      },
      asio::use_awaitable);
}

// ---- URLs

// The URL as error texts show it, without a password.
std::string shown(const urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url copy(u);
  copy.set_password("***");
  return std::string(copy.buffer());
}

bool sameName(std::string_view a, std::string_view b) { return asciiLowered(a) == asciiLowered(b); }

bool hasHeader(const std::vector<httpHeader>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(),
                     [&](const httpHeader& h) { return sameName(h.name, name); });
}

bool clean(const httpHeader& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.name.empty() && std::none_of(h.name.begin(), h.name.end(), bad) &&
         h.name.find(':') == std::string::npos && std::none_of(h.value.begin(), h.value.end(), bad);
}

bool appendLine(curl_slist*& list, const char* line) {
  curl_slist* n = curl().slist_append(list, line);
  if (!n) return false;
  list = n;
  return true;
}

bool appendHeader(curl_slist*& list, const httpHeader& h) {
  // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
  return appendLine(list, (h.name + (h.value.empty() ? ";" : ": " + h.value)).c_str());
}

void dropHeader(std::vector<httpHeader>& hs, std::string_view name) {
  std::erase_if(hs, [&](const httpHeader& h) { return sameName(h.name, name); });
}

std::string opWord(std::string_view method) {
  std::string op = asciiLowered(method.empty() ? "GET" : method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

struct httpClient::impl {
  httpSettings settings;
  std::string unavailable;  // why libcurl could not be loaded; no loops then
  // Per loop, one multi for HTTPS and one for plain HTTP: the HTTPS one bounds connections
  // per host, which would throttle plain HTTP/1.1, where every call needs its own.
  struct perLoop {
    asio::io_context* ctx;
    std::unique_ptr<loopState> tls;
    std::unique_ptr<loopState> plain;
  };
  std::vector<perLoop> loops;

  const perLoop* find(asio::io_context& l) const {
    for (const auto& p : loops) {
      if (p.ctx == &l) return &p;
    }
    return nullptr;
  }
};

httpClient::httpClient(std::vector<asio::io_context*> loops, httpSettings settings)
    : impl_(std::make_unique<impl>()) {
  impl_->settings = std::move(settings);
  if (loadCurl(impl_->unavailable) == nullptr) return;
  if (impl_->settings.caFile.empty()) {
    // The bundle curl was built to trust: the system store. Its directory twin is left out.
    if (CURL* e = curl().easy_init()) {
      char* bundle = nullptr;
      if (curl().easy_getinfo(e, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) {
        impl_->settings.caFile = bundle;
      }
      curl().easy_cleanup(e);
    }
  }
  for (auto* l : loops) {
    impl_->loops.push_back({l, std::make_unique<loopState>(*l, impl_->settings, true),
                            std::make_unique<loopState>(*l, impl_->settings, false)});
  }
}

httpClient::~httpClient() = default;

asio::awaitable<result<httpReply>> httpClient::send(requestContext& ctx, httpRequest req) {
  const httpSettings& cfg = impl_->settings;
  const std::string op = opWord(req.method);

  auto first = urls::parse_absolute_uri(req.url);
  if (!first) co_return error::of("parse \"" + req.url + "\": " + first.error().message());
  if (!isHttpURL(*first)) {
    co_return error::of(
        "parse \"" + req.url + "\": " +
        (first->scheme_id() == urls::scheme::http || first->scheme_id() == urls::scheme::https
             ? std::string("missing host")
             : "unsupported protocol scheme \"" + std::string(first->scheme()) + "\""));
  }
  urls::url current(*first);
  auto fail = [&](std::string_view why) {
    return error::of(op + " \"" + shown(current) + "\": " + std::string(why));
  };
  for (const auto* list : {&req.headers, &req.credentialHeaders}) {
    for (const auto& h : *list) {
      if (!clean(h)) co_return fail("invalid header field \"" + h.name + "\"");
    }
  }

  if (!impl_->unavailable.empty()) co_return fail(impl_->unavailable);
  const impl::perLoop* pair = impl_->find(ctx.loop());
  if (!pair) co_return fail("event loop not registered with the http client");
  auto multiFor = [&](const urls::url& u) {
    return u.scheme_id() == urls::scheme::https ? pair->tls.get() : pair->plain.get();
  };
  loopState* l = multiFor(current);
  if (ctx.cancelled()) co_return fail("context canceled");

  const origin home = originOf(current);
  const auto deadline = std::chrono::steady_clock::now() + cfg.timeout;
  std::string method = req.method.empty() ? "GET" : req.method;
  transfer t(*l);
  t.cap = cfg.maxBody;

  for (int redirects = 0;;) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) co_return fail(curl().easy_strerror(CURLE_OPERATION_TIMEDOUT));

    if (loopState* want = multiFor(current); want != l) {
      l = want;
      t.moveTo(*l);
    }
    curl().slist_free_all(std::exchange(t.headers, nullptr));
    const bool sendsBody = !(method == "GET" && req.body.empty()) && method != "HEAD";
    bool ok = true;
    for (const auto& h : req.headers) ok = ok && appendHeader(t.headers, h);
    if (originOf(current) == home) {
      for (const auto& h : req.credentialHeaders) ok = ok && appendHeader(t.headers, h);
    }
    // curl would otherwise wait for 100-continue on big bodies and label bodies as forms.
    ok = ok && appendLine(t.headers, "Expect:");
    if (ok && sendsBody && !hasHeader(req.headers, "Content-Type") &&
        !hasHeader(req.credentialHeaders, "Content-Type")) {
      ok = appendLine(t.headers, "Content-Type:");
    }
    if (!ok) co_return fail("out of memory");

    if (!t.easy) t.easy = l->takeEasy();
    if (!t.easy) co_return fail("out of memory");
    CURL* e = t.easy;
    const std::string proxy = cfg.proxy.proxyFor(current.buffer());
    t.body.clear();
    t.errbuf[0] = '\0';
    t.done = false;
    t.sent = false;
    t.localPort = 0;
    t.capped = false;
    t.headersDone = false;
    curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl().easy_setopt(e, CURLOPT_URL, current.c_str());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // Each call holds these while in flight; thousands at once mostly wait, so keep them small.
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>((cfg.connectTimeout + cfg.tlsHandshakeTimeout).count()));
    // Roots from one bundle only, unless a directory is asked for: curl then keeps the parsed
    // store for the loop instead of reading the bundle again for every new connection.
    curl().easy_setopt(e, CURLOPT_CAINFO, cfg.caFile.empty() ? nullptr : cfg.caFile.c_str());
    curl().easy_setopt(e, CURLOPT_CAPATH, cfg.caDir.empty() ? nullptr : cfg.caDir.c_str());
    curl().easy_setopt(e, CURLOPT_SHARE, l->share);
    curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
    curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpen);
    curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, l);
    // Options left over from the previous hop of this call.
    curl().easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    if (method == "HEAD") {
      curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!sendsBody) {
      curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      // curl reads the body from req.body in place; it outlives the transfer.
      curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    t.deadline = deadline;
    t.gate = nullptr;
    if (l->gated) {
      const origin o = originOf(current);
      t.gate = l->gateFor(o.scheme + "://" + o.host + ":" + std::to_string(o.port) + " " + proxy);
    }
    // Should curl still see every connection full (the server's SETTINGS not read yet), the call
    // waits inside curl for room on the connection being opened rather than opening its own.
    curl().easy_setopt(e, CURLOPT_PIPEWAIT, t.gate ? 1L : 0L);
    if (t.gate) {
      t.gate->push(&t);
      l->pump(t.gate);
    } else {
      l->admit(&t);
    }
    ctx.setOnCancel([&t] { t.cancel(); });
    t.watched = &ctx;
    co_await t.wait();
    if (requestContext* w = std::exchange(t.watched, nullptr)) w->clearOnCancel();
    if (!t.loop) co_return fail("http client shut down");  // resumed after the client's end

    if (t.cancelled) co_return fail("context canceled");
    if (t.code == CURLE_WRITE_ERROR && t.capped) t.code = CURLE_OK;
    if (t.code == CURLE_OUT_OF_MEMORY && !t.headersDone) {
      // curl's limit on one response header line (100 KiB) shows up as running out of memory.
      co_return fail("server response header too large");
    }
    if (t.code != CURLE_OK) co_return fail(t.errbuf[0] ? t.errbuf : curl().easy_strerror(t.code));

    long status = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_header* loc = nullptr;
    const std::string_view location =
        curl().easy_header(e, "Location", 0, CURLH_HEADER, -1, &loc) == CURLHE_OK && loc->value
            ? std::string_view(loc->value)
            : std::string_view();
    redirectStep step =
        nextHop(current, static_cast<int>(status), location, method, redirects, cfg.maxRedirects);
    if (step.what == redirectStep::outcome::done) {
      curl_off_t retryAfter = 0;
      curl().easy_getinfo(e, CURLINFO_RETRY_AFTER, &retryAfter);
      co_return httpReply{static_cast<int>(status), std::move(t.body), retryAfter};
    }
    if (step.what == redirectStep::outcome::fail) co_return fail(step.error);
    ++redirects;
    current = std::move(step.next);
    method = std::move(step.method);
    if (step.dropBody) {
      req.body.clear();
      dropHeader(req.headers, "Content-Type");
      dropHeader(req.credentialHeaders, "Content-Type");
    }
    if (ctx.cancelled()) co_return fail("context canceled");
  }
}

}  // namespace zedored

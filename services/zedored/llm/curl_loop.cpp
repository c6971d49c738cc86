// curl's multi interface on an event loop: curl says which sockets to watch and when its timer
// is due, the loop's waits and timer call back into curl_multi_socket_action, and finished
// transfers are reaped after every action. HTTPS calls pass through their origin's admission
// (admission.hpp) before they enter curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "llm/curl_loop.hpp"
#include "llm/wait_report.hpp"

namespace zedored::curlclient {

namespace {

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
  s->outStalled = false;  // curl changed what it waits for: take it at its word again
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

// How long a write wait rests after curl could not write on a writable socket. A window opened
// by the peer ends the rest at once (its frame is read first); this only bounds the cases where
// nothing arrives.
constexpr auto kStalledWriteRest = std::chrono::milliseconds(50);

// Whether the TLS handshake of e's connection settled on HTTP/2. Where that cannot be told (no
// OpenSSL underneath) it is assumed, and the first reply over HTTP/1.x says otherwise later.
bool multiplexes(CURL* e) {
  const auto alpn = curl().ssl_get0_alpn_selected;
  curl_tlssessioninfo* info = nullptr;
  if (alpn == nullptr || curl().easy_getinfo(e, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
      info == nullptr || info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return true;
  }
  const unsigned char* name = nullptr;
  unsigned len = 0;
  alpn(info->internals, &name, &len);
  return len == 2 && std::memcmp(name, "h2", 2) == 0;
}

}  // namespace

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
  t->opened = true;
  if (t->loop->gated) t->loop->watchSetup(s, sockState::phase::connecting);
  return fd;
}

int onClose(void* clientp, curl_socket_t fd) {
  auto* l = static_cast<loopState*>(clientp);
  auto it = l->socks.find(fd);
  if (it == l->socks.end() || !it->second->owned) return ::close(fd);
  auto s = std::move(it->second);
  l->socks.erase(it);
  s->closed = true;
  if (s->stallTimer) s->stallTimer->cancel();
  if (s->setupTimer) s->setupTimer->cancel();
  if (originGate* g = s->gate) {
    // Fewer connections to share: queued calls may now need a probe of their own.
    g->admission.closed(s->localPort);
    l->schedulePump(g);
  }
  boost::system::error_code ec;
  s->desc.close(ec);  // deregisters from the reactor before the fd number can be reused
  return 0;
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
    if (s->stallTimer) s->stallTimer->cancel();
    if (s->setupTimer) s->setupTimer->cancel();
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
    if (it->second->setupTimer) it->second->setupTimer->cancel();
    if (it->second->stallTimer) it->second->stallTimer->cancel();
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
  if (dir == CURL_POLL_OUT && s->outStalled) return;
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
  if (!ec && dir == CURL_POLL_OUT && s->setup == sockState::phase::connecting) {
    watchSetup(s, sockState::phase::handshake);  // writable: the TCP connect is done
  }
  if (!ec && (s->want & dir)) {
    // asio's waits are level-triggered: a writable socket completes a write wait at once, so
    // a curl that keeps asking to write but cannot (a closed flow-control window) would spin.
    // A new HTTP/2 connection's SETTINGS are read once curl answers something the server
    // sent: its acknowledgement of those SETTINGS (the server's first frame) is the first
    // thing it writes while reading, after the request went out with the set-up.
    const bool awaitsSettings = dir == CURL_POLL_IN && s->gate && !s->settled;
    const auto before = (dir == CURL_POLL_OUT && s->owned) || awaitsSettings
                            ? bytesSent(s->fd)
                            : std::optional<std::uint64_t>();
    act(s->fd, dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (dir == CURL_POLL_OUT && before && !s->closed && (s->want & CURL_POLL_OUT) &&
        bytesSent(s->fd) == before) {
      restOut(s);
      return;
    }
    if (dir == CURL_POLL_IN && s->outStalled && !s->closed) {
      // What the peer sent may have opened the window: let curl try its write again.
      s->outStalled = false;
      if (s->stallTimer) s->stallTimer->cancel();
      watch(s, CURL_POLL_OUT);
    }
    if (awaitsSettings && !s->closed && (!before || bytesSent(s->fd) != before)) settle(s);
  }
  // Re-arm if curl still wants this direction, also after a wait cancelled by a REMOVE.
  watch(s, dir);
}

void loopState::restOut(const std::shared_ptr<sockState>& s) {
  s->outStalled = true;
  if (!s->stallTimer) s->stallTimer.emplace(loop);
  s->stallTimer->expires_after(kStalledWriteRest);
  s->stallTimer->async_wait([this, s](boost::system::error_code ec) {
    if (ec || s->closed || !s->outStalled) return;
    s->outStalled = false;
    watch(s, CURL_POLL_OUT);
  });
}

void loopState::act(curl_socket_t fd, int events) {
  int running = 0;
  curl().multi_socket_action(multi, fd, events, &running);
  releaseUploadBuffers();
  reapDone();
  if (fd == CURL_SOCKET_TIMEOUT) takeBackUnplaced();
}

// A call added to the multi is looked at when curl's timer next runs: it goes on a connection
// with room by the server's count, or curl holds it (pending, or waiting to multiplex on a
// connection being opened). Held calls would wait outside this client's view and pile onto the
// next new connection before its SETTINGS are read, so they are taken back into their queue.
void loopState::takeBackUnplaced() {
  if (fresh.empty()) return;
  std::vector<transfer*> held;
  for (transfer* t : fresh) {
    if (t->attached && !t->done && t->localPort == 0 && t->gate &&
        t->gate->admission.probe() != t->id() && !t->gate->admission.serial()) {
      held.push_back(t);
    }
  }
  fresh.clear();
  std::unordered_map<originGate*, std::vector<originAdmission::callId>> byGate;
  for (transfer* t : held) {
    curl().multi_remove_handle(multi, t->easy);
    t->attached = false;
    byGate[t->gate].push_back(t->id());
  }
  for (auto& [g, calls] : byGate) {
    g->admission.unplaced(calls);
    schedulePump(g);
  }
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
    const bool probe = g && g->admission.probe() == t->id();
    detach(t);
    if (g && rc == CURLE_OK && !g->admission.serial()) {
      long version = 0;
      curl().easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
      // A server without HTTP/2 needs a connection per call: stop rationing them.
      if (version != CURL_HTTP_VERSION_2_0 && version != 0) {
        g->admission.answeredSerially();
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

void loopState::expire(transfer* t) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  const auto none = std::chrono::steady_clock::time_point{};
  callWaits w;
  if (t->admittedAt == none) {
    w.queued = ms(now - t->hopAt);
  } else {
    w.queued = ms(t->admittedAt - t->hopAt);
    w.opened = t->opened;
    if (t->connectedAt == none) {
      w.connecting = ms(now - t->admittedAt);
    } else {
      w.connecting = ms(t->connectedAt - t->admittedAt);
      w.onConnection = ms(now - t->connectedAt);
      w.replying = t->headersDone;
    }
  }
  std::snprintf(t->errbuf, sizeof t->errbuf, "%s",
                waitedText("timeout", ms(now - t->startedAt), w).c_str());
  detach(t);
  t->finish(CURLE_OPERATION_TIMEDOUT);
}

originGate* loopState::gateFor(const std::string& key) {
  auto it = gates.find(key);
  if (it != gates.end()) return it->second.get();
  if (gates.size() >= kGateCap) return nullptr;
  const auto perConnection = static_cast<std::size_t>(std::max(1L, settings.streamsPerConnection));
  return gates.emplace(key, std::make_unique<originGate>(perConnection)).first->second.get();
}

void loopState::start(transfer* t) {
  t->hopAt = std::chrono::steady_clock::now();
  t->admittedAt = t->connectedAt = {};
  t->opened = false;
  if (!t->deadlineTimer) t->deadlineTimer.emplace(loop);
  t->deadlineTimer->expires_at(t->deadline);
  t->deadlineTimer->async_wait([this, t](boost::system::error_code ec) {
    if (!ec && !t->done && t->loop == this) expire(t);
  });
  if (!t->gate) {
    admit(t);
    return;
  }
  const auto rank = std::chrono::duration_cast<std::chrono::milliseconds>(
                        t->deadline.time_since_epoch())
                        .count();
  t->gate->admission.enqueue(t->id(), rank);
  pump(t->gate);
}

// Hands the hop to curl now. On failure the call ends with that error.
void loopState::admit(transfer* t) {
  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(t->deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    expire(t);
    return;
  }
  // The call's own timer ends it at its deadline; curl's is a backstop behind it.
  curl().easy_setopt(t->easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((remaining + kCurlBackstop).count()));
  t->admittedAt = std::chrono::steady_clock::now();
  if (CURLMcode mc = curl().multi_add_handle(multi, t->easy); mc != CURLM_OK) {
    if (t->gate) t->gate->admission.leave(t->id());
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl().multi_strerror(mc));
    t->finish(CURLE_FAILED_INIT);
    return;
  }
  t->attached = true;
  if (t->gate) fresh.push_back(t);
}

void loopState::detach(transfer* t) {
  if (t->deadlineTimer) t->deadlineTimer->cancel();
  if (t->sent) std::erase(sent, t);
  std::erase(fresh, t);
  originGate* g = t->gate;
  if (!t->attached) {
    if (g) g->admission.leave(t->id());
    return;
  }
  curl().multi_remove_handle(multi, t->easy);  // closes the connection now if it was in use
  t->attached = false;
  if (g) {
    g->admission.leave(t->id());
    if (g->admission.hasQueue()) schedulePump(g);
  }
}

void loopState::pump(originGate* g) {
  // curl may open one connection per origin beyond those already up, and no more: calls it
  // cannot place yet (the server's SETTINGS unread, say) wait inside curl for room instead
  // of each opening a connection of its own.
  std::size_t most = 0;
  bool serial = false;
  for (const auto& [key, other] : gates) {
    most = std::max(most, other->admission.connections());
    serial = serial || other->admission.serial();
  }
  if (const long limit = serial ? 0 : static_cast<long>(most) + 1; limit != hostLimit) {
    hostLimit = limit;
    curl().multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
  }
  const originAdmission::step s = g->admission.pump();
  bool refused = false;
  for (originAdmission::callId c : s.admit) {
    transfer* t = transfer::of(c);
    admit(t);
    refused = refused || !t->attached;
  }
  // A call that could not enter curl left a seat, maybe the probe's: the next one takes it.
  if (refused && g->admission.hasQueue()) schedulePump(g);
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
  bool isNew = false;
  if (!g->admission.knows(localPort)) {
    // A new connection: find its socket by both of its ends (a local port alone may be shared
    // by connections to different peers), so its close can be counted.
    const std::pair<std::string, int> peer(peerIP != nullptr ? peerIP : "", peerPort);
    for (auto& [fd, s] : socks) {
      if (!s->owned || s->gate) continue;
      if (endpointOf(fd, false).second != localPort || endpointOf(fd, true) != peer) continue;
      s->gate = g;
      s->localPort = localPort;
      isNew = true;
      if (!s->settled) watchSetup(s, sockState::phase::settling);
      break;
    }
  }
  if (isNew && !g->admission.serial() && !multiplexes(t->easy)) g->admission.answeredSerially();
  g->admission.connected(t->id(), localPort, isNew);
  if (g->admission.hasQueue()) schedulePump(g);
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
  const auto behind = g->admission.probeFailed(probe->id());
  if (behind.empty()) {
    if (g->admission.hasQueue()) schedulePump(g);
    return;
  }
  for (originAdmission::callId c : behind) {
    transfer* w = transfer::of(c);
    std::memcpy(w->errbuf, probe->errbuf, sizeof w->errbuf);
    w->finish(rc);
  }
}

}  // namespace zedored::curlclient

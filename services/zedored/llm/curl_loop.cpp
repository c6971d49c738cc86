// curl's multi interface on an event loop: curl says which sockets to watch and when its timer
// is due, the loop's waits and timer call back into curl_multi_socket_action, and finished
// transfers are reaped after every action. HTTPS calls pass through their origin's admission
// (admission.hpp) before they enter curl.
#include "llm/curl_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cstdint>
#include <utility>

namespace zedored::curlclient {

namespace {

// How long a write wait rests after curl could not write on a writable socket. A window opened
// by the peer ends the rest at once (its frame is read first); this only bounds the cases where
// nothing arrives.
constexpr auto kStalledWriteRest = std::chrono::milliseconds(50);

}  // namespace

// ---- curl callbacks: they only record state and arm asio waits, never call curl_multi_*.

int curlLoop::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* l = static_cast<curlLoop*>(userp);
  auto it = l->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == l->socks_.end()) return 0;
    auto s = it->second;
    s->want = 0;
    boost::system::error_code ec;
    if (s->owned) {
      s->desc.cancel(ec);  // the fd stays ours until the close callback
    } else {
      s->closed = true;
      s->desc.release();  // curl closes it right after this
      l->socks_.erase(it);
    }
    return 0;
  }
  std::shared_ptr<sockState> s = it != l->socks_.end() ? it->second : l->track(fd, false);
  if (!s) return -1;
  s->want = what;
  s->outStalled = false;  // curl changed what it waits for: take it at its word again
  l->watch(s, CURL_POLL_IN);
  l->watch(s, CURL_POLL_OUT);
  return 0;
}

int curlLoop::onTimer(CURLM*, long ms, void* userp) {
  auto* l = static_cast<curlLoop*>(userp);
  if (ms < 0) {
    l->timer_.cancel();
    return 0;
  }
  l->timer_.expires_after(std::chrono::milliseconds(ms));
  l->timer_.async_wait([l](boost::system::error_code ec) {
    if (!ec) l->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t curlLoop::onOpen(void* clientp, curlsocktype purpose, curl_sockaddr* a) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto* t = static_cast<transfer*>(clientp);
  auto s = t->loop_ ? t->loop_->track(fd, true) : nullptr;
  if (!s) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  s->opener = t;
  t->hop.opened = true;
  if (t->loop_->perOrigin_) t->loop_->watchSetup(s, sockState::phase::connecting);
  return fd;
}

int curlLoop::onClose(void* clientp, curl_socket_t fd) {
  auto* l = static_cast<curlLoop*>(clientp);
  auto it = l->socks_.find(fd);
  if (it == l->socks_.end() || !it->second->owned) return ::close(fd);
  auto s = std::move(it->second);
  l->socks_.erase(it);
  s->closed = true;
  if (s->stallTimer) s->stallTimer->cancel();
  if (s->setupTimer) s->setupTimer->cancel();
  if (originQueue* g = s->queue) {
    // Fewer connections to share: queued calls may now need a probe of their own.
    g->closed(s->localPort);
    l->schedulePump(g);
  }
  boost::system::error_code ec;
  s->desc.close(ec);  // deregisters from the reactor before the fd number can be reused
  return 0;
}

// ---- curlLoop

result<std::unique_ptr<curlLoop>> curlLoop::open(asio::io_context& l, const httpSettings& s,
                                                 bool perOrigin, replyBudget& budget) {
  CURLM* m = curl().multi_init();
  CURLSH* sh = curl().share_init();
  if (!m || !sh) {
    if (m) curl().multi_cleanup(m);
    if (sh) curl().share_cleanup(sh);
    return error::transport("curl_multi_init failed");
  }
  return std::unique_ptr<curlLoop>(new curlLoop(l, s, perOrigin, budget, m, sh));
}

curlLoop::curlLoop(asio::io_context& l, const httpSettings& s, bool perOrigin, replyBudget& budget,
                   CURLM* m, CURLSH* sh)
    : loop_(l),
      settings_(s),
      perOrigin_(perOrigin),
      budget_(budget),
      multi_(m),
      share_(sh),
      timer_(l),
      deadlines_(l) {
  curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, s.streamsPerConnection);
  // After a burst over HTTP/1.1, where each call in flight had a connection of its own, only so
  // many idle ones are kept for reuse; the rest are closed as their calls end.
  curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnectionCap);
  // A loop's connections resume each other's TLS sessions: an extra connection to the
  // provider costs an abbreviated handshake. One thread per loop, so no share locks.
  curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

curlLoop::~curlLoop() {
  *alive_ = false;
  // Detach calls still in flight; their coroutines are destroyed by their stopped loop later.
  std::vector<asio::any_completion_handler<void()>> orphans;
  while (!live_.empty()) {
    transfer* t = &live_.front();
    live_.pop_front();
    if (t->attached_) curl().multi_remove_handle(multi_, t->easy_);
    if (t->easy_) curl().easy_cleanup(t->easy_);
    t->easy_ = nullptr;
    t->attached_ = false;
    t->hop.queue = nullptr;
    t->loop_ = nullptr;
    t->inDeadlines_.unlink();
    letGoOfBody(*t);
    if (t->watched_) std::exchange(t->watched_, nullptr)->clearOnCancel();
    if (t->waiter_) orphans.push_back(std::move(*std::exchange(t->waiter_, std::nullopt)));
  }
  curl().multi_cleanup(multi_);  // closes cached connections through onClose
  for (CURL* e : pool_) curl().easy_cleanup(e);
  curl().share_cleanup(share_);
  for (auto& [fd, s] : socks_) {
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
  socks_.clear();
}

std::shared_ptr<sockState> curlLoop::track(curl_socket_t fd, bool owned) {
  if (auto it = socks_.find(fd); it != socks_.end()) {
    // A stale entry for a reused number: curl closed it without telling us. Released before the
    // new registration, since releasing deregisters the number from the reactor.
    it->second->closed = true;
    if (it->second->setupTimer) it->second->setupTimer->cancel();
    if (it->second->stallTimer) it->second->stallTimer->cancel();
    it->second->desc.release();
    socks_.erase(it);
  }
  auto s = std::make_shared<sockState>(loop_, fd, owned);
  boost::system::error_code ec;
  s->desc.assign(fd, ec);
  if (ec) return nullptr;
  socks_.emplace(fd, s);
  return s;
}

void curlLoop::watch(const std::shared_ptr<sockState>& s, int dir) {
  bool& pending = dir == CURL_POLL_IN ? s->inPending : s->outPending;
  if (pending || s->closed || !(s->want & dir)) return;
  if (dir == CURL_POLL_OUT && s->outStalled) return;
  pending = true;
  // asio's wait has level semantics, so data curl left unread still completes it.
  s->desc.async_wait(dir == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write,
                     [this, s, dir](boost::system::error_code ec) { ready(s, dir, ec); });
}

void curlLoop::ready(const std::shared_ptr<sockState>& s, int dir, boost::system::error_code ec) {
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
    const bool awaitsSettings = dir == CURL_POLL_IN && s->queue && !s->settled;
    // Two plain fields, not an optional: GCC 12 at -O3 warns that its value may be read unset.
    std::uint64_t sentBefore = 0;
    bool counted = false;
    if ((dir == CURL_POLL_OUT && s->owned) || awaitsSettings) {
      if (const auto n = bytesSent(s->fd)) {
        sentBefore = *n;
        counted = true;
      }
    }
    act(s->fd, dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (dir == CURL_POLL_OUT && counted && !s->closed && (s->want & CURL_POLL_OUT) &&
        bytesSent(s->fd) == sentBefore) {
      restOut(s);
      return;
    }
    if (dir == CURL_POLL_IN && s->outStalled && !s->closed) {
      // What the peer sent may have opened the window: let curl try its write again.
      s->outStalled = false;
      if (s->stallTimer) s->stallTimer->cancel();
      watch(s, CURL_POLL_OUT);
    }
    if (awaitsSettings && !s->closed && (!counted || bytesSent(s->fd) != sentBefore)) settle(s);
  }
  // Re-arm if curl still wants this direction, also after a wait cancelled by a REMOVE.
  watch(s, dir);
}

void curlLoop::restOut(const std::shared_ptr<sockState>& s) {
  s->outStalled = true;
  if (!s->stallTimer) s->stallTimer.emplace(loop_);
  s->stallTimer->expires_after(kStalledWriteRest);
  s->stallTimer->async_wait([this, s](boost::system::error_code ec) {
    if (ec || s->closed || !s->outStalled) return;
    s->outStalled = false;
    watch(s, CURL_POLL_OUT);
  });
}

void curlLoop::act(curl_socket_t fd, int events) {
  int running = 0;
  curl().multi_socket_action(multi_, fd, events, &running);
  releaseUploadBuffers();
  reapDone();
  if (fd == CURL_SOCKET_TIMEOUT) takeBackUnplaced();
}

// curl keeps a 16 KiB upload buffer per call until the call ends, though an HTTP/2 request
// body is copied out of it as soon as it is sent; thousands of calls then wait minutes with
// it idle. Asking for the (same) buffer size again makes curl free it; it is allocated anew
// should the call need to send again. A body that can be made again goes too.
void curlLoop::releaseUploadBuffers() {
  for (transfer* t : sent_) {
    if (!t->hop.sent) continue;  // rewound for a resend since (onSeek): being read again
    if (t->attached_) curl().easy_setopt(t->easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    if (t->hop.remake && t->hop.upload && !t->hop.bodyDropped &&
        t->hop.uploaded >= t->hop.upload->size()) {
      std::string().swap(*t->hop.upload);
      t->hop.bodyDropped = true;
    }
  }
  sent_.clear();
}

void curlLoop::reapDone() {
  int left = 0;
  while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    const CURLcode rc = m->data.result;  // m is invalid once the handle is removed
    char* priv = nullptr;
    curl().easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<transfer*>(priv);
    originQueue* g = t->hop.queue;
    const bool probe = g && g->isProbe(*t);
    detach(t);
    if (g && rc == CURLE_OK && !g->serial()) {
      long version = 0;
      curl().easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
      // A server without HTTP/2 needs a connection per call: stop rationing them.
      if (version != CURL_HTTP_VERSION_2_0 && version != 0) {
        g->answeredSerially();
        schedulePump(g);
      }
    }
    // A probe that ends before its connection was up failed to connect.
    // A probe that ran out of its own call's time says nothing of the connection: the calls
    // behind it get a probe of their own (detach scheduled that).
    const bool ownDeadline =
        rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() >= t->hop.deadline;
    if (probe && rc != CURLE_OK && !ownDeadline) probeFailed(g, t, rc);
    t->finish(rc);
  }
}

CURL* curlLoop::takeEasy() {
  if (pool_.empty()) return curl().easy_init();
  CURL* e = pool_.back();
  pool_.pop_back();
  return e;
}

void curlLoop::giveEasy(CURL* e) {
  if (pool_.size() >= kPoolCap) {
    curl().easy_cleanup(e);
    return;
  }
  curl().easy_reset(e);
  pool_.push_back(e);
}

}  // namespace zedored::curlclient

// Admission of HTTPS calls into curl, per origin on one loop: the loop's side of
// originAdmission (admission.hpp). Calls enter curl when admission says so, curl's report of
// their connections goes back to it, and each call ends at its own deadline wherever it waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <utility>

#include "llm/curl_loop.hpp"
#include "llm/wait_report.hpp"

namespace zedored::curlclient {

namespace {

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

// ---- originQueue

void originQueue::enqueue(const transfer& t) {
  const auto rank =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.hop.deadline.time_since_epoch())
          .count();
  admission_.enqueue(idOf(t), rank);
}

std::vector<transfer*> originQueue::transfers(const std::vector<originAdmission::callId>& calls) {
  std::vector<transfer*> out;
  out.reserve(calls.size());
  for (originAdmission::callId c : calls) out.push_back(of(c));
  return out;
}

std::vector<transfer*> originQueue::probeFailed(const transfer& probe) {
  return transfers(admission_.probeFailed(idOf(probe)));
}

void originQueue::unplaced(const std::vector<transfer*>& calls) {
  std::vector<originAdmission::callId> ids;
  ids.reserve(calls.size());
  for (const transfer* t : calls) ids.push_back(idOf(*t));
  admission_.unplaced(ids);
}

originQueue::step originQueue::pump() {
  const originAdmission::step s = admission_.pump();
  return {transfers(s.admit), transfers(s.probes)};
}

// ---- curlLoop: admission, deadlines

void curlLoop::expire(transfer* t) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  const auto none = std::chrono::steady_clock::time_point{};
  callWaits w;
  if (t->hop.admittedAt == none) {
    w.queued = ms(now - t->hop.hopAt);
  } else {
    w.queued = ms(t->hop.admittedAt - t->hop.hopAt);
    w.opened = t->hop.opened;
    if (t->hop.connectedAt == none) {
      w.connecting = ms(now - t->hop.admittedAt);
    } else {
      w.connecting = ms(t->hop.connectedAt - t->hop.admittedAt);
      w.onConnection = ms(now - t->hop.connectedAt);
      w.replying = t->hop.headersDone;
    }
  }
  std::snprintf(t->hop.errbuf, sizeof t->hop.errbuf, "%s",
                waitedText("timeout", ms(now - t->startedAt_), w).c_str());
  detach(t);
  t->finish(CURLE_OPERATION_TIMEDOUT);
}

// Every call's deadline is its start plus the same timeout, so a hop is almost always the latest
// one: it is placed from the back.
void curlLoop::timeHop(transfer* t) {
  untimeHop(t);
  auto at = timed_.end();
  while (at != timed_.begin() && t->hop.deadline < std::prev(at)->hop.deadline) --at;
  timed_.insert(at, *t);
  if (&timed_.front() == t) armDeadlines();
}

void curlLoop::untimeHop(transfer* t) {
  t->inDeadlines_.unlink();
  // The timer stays set for a hop that left: it finds the next deadline when it fires.
}

void curlLoop::armDeadlines() {
  const auto none = std::chrono::steady_clock::time_point{};
  if (timed_.empty()) return;
  if (deadlinesArmedFor_ != none && deadlinesArmedFor_ <= timed_.front().hop.deadline) return;
  deadlinesArmedFor_ = timed_.front().hop.deadline;
  deadlines_.expires_at(deadlinesArmedFor_);
  deadlines_.async_wait([this, token = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (ec) return;  // set again for an earlier deadline, or the loop is gone
    if (auto a = token.lock(); !a || !*a) return;
    deadlinesDue();
  });
}

void curlLoop::deadlinesDue() {
  deadlinesArmedFor_ = {};
  const auto now = std::chrono::steady_clock::now();
  while (!timed_.empty() && timed_.front().hop.deadline <= now) {
    transfer* t = &timed_.front();
    untimeHop(t);
    if (!t->hop.done && t->loop_ == this) expire(t);
  }
  armDeadlines();
}

originQueue* curlLoop::queueFor(const std::string& key) {
  auto it = queues_.find(key);
  if (it != queues_.end()) return it->second.get();
  if (queues_.size() >= kQueueCap) return nullptr;
  const auto perConnection = static_cast<std::size_t>(std::max(1L, settings_.streamsPerConnection));
  return queues_.emplace(key, std::make_unique<originQueue>(perConnection)).first->second.get();
}

void curlLoop::start(transfer* t) {
  t->hop.hopAt = std::chrono::steady_clock::now();
  timeHop(t);
  if (!t->hop.queue) {
    admit(t);
    return;
  }
  t->hop.queue->enqueue(*t);
  pump(t->hop.queue);
  // A hop left waiting for a stream lets go of a body that can be made again: onConnected makes
  // it again right before the request goes out.
  if (!t->attached_ && !t->hop.done && t->hop.remake != nullptr && t->hop.upload != nullptr &&
      !t->hop.bodyDropped) {
    std::string().swap(*t->hop.upload);
    t->hop.bodyDropped = true;
  }
}

// Hands the hop to curl now. On failure the call ends with that error.
void curlLoop::admit(transfer* t) {
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
      t->hop.deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    expire(t);
    return;
  }
  // The call's own timer ends it at its deadline; curl's is a backstop behind it.
  curl().easy_setopt(t->easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((remaining + kCurlBackstop).count()));
  t->hop.admittedAt = std::chrono::steady_clock::now();
  if (CURLMcode mc = curl().multi_add_handle(multi_, t->easy_); mc != CURLM_OK) {
    if (t->hop.queue) t->hop.queue->leave(*t);
    std::snprintf(t->hop.errbuf, sizeof t->hop.errbuf, "%s", curl().multi_strerror(mc));
    t->finish(CURLE_FAILED_INIT);
    return;
  }
  t->attached_ = true;
  if (t->hop.queue) fresh_.push_back(t);
}

void curlLoop::detach(transfer* t) {
  untimeHop(t);
  if (t->hop.sent) std::erase(sent_, t);
  std::erase(fresh_, t);
  originQueue* g = t->hop.queue;
  if (!t->attached_) {
    if (g) g->leave(*t);
    return;
  }
  curl().multi_remove_handle(multi_, t->easy_);  // closes the connection now if it was in use
  t->attached_ = false;
  if (g) {
    g->leave(*t);
    if (g->hasQueue()) schedulePump(g);
  }
}

void curlLoop::pump(originQueue* g) {
  // curl may open a connection per origin beyond those already up for each probe (one at
  // least), and no more: calls it cannot place yet (the server's SETTINGS unread, say) wait
  // inside curl for room instead of each opening a connection of its own.
  const originQueue::step s = g->pump();
  std::size_t most = 0;
  bool serial = false;
  for (const auto& [key, other] : queues_) {
    most = std::max(most, other->connections() + std::max<std::size_t>(1, other->probing()));
    serial = serial || other->serial();
  }
  if (const long limit = serial ? 0 : static_cast<long>(most); limit != hostLimit_) {
    hostLimit_ = limit;
    curl().multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
  }
  // A probe beside another one opens a connection of its own instead of waiting to share the
  // one being opened.
  const std::size_t before = g->probing() - s.probes.size();
  for (std::size_t i = 0; i < s.probes.size(); ++i) {
    if (before + i > 0) {
      curl().easy_setopt(s.probes[i]->easy_, CURLOPT_PIPEWAIT, 0L);
    }
  }
  bool refused = false;
  for (transfer* t : s.admit) {
    admit(t);
    refused = refused || !t->attached_;
  }
  // A call that could not enter curl left a seat, maybe the probe's: the next one takes it.
  if (refused && g->hasQueue()) schedulePump(g);
  // curl places new calls when its timer next runs; run it now, so the calls it cannot place
  // come back at once rather than wait inside curl for whatever runs it next.
  if (!s.admit.empty()) act(CURL_SOCKET_TIMEOUT, 0);
}

void curlLoop::schedulePump(originQueue* g) {
  if (!*alive_ || !g->postPump()) return;
  // Never from inside curl's callbacks: adding handles there is refused.
  asio::post(loop_, [this, g, token = std::weak_ptr<bool>(alive_)] {
    if (auto a = token.lock(); !a || !*a) return;
    g->pumped();
    pump(g);
  });
}

void curlLoop::connectionUp(transfer* t, const char* peerIP, int peerPort, int localPort) {
  originQueue* g = t->hop.queue;
  t->hop.localPort = localPort;
  bool isNew = false;
  if (!g->knows(localPort)) {
    // A new connection: find its socket by both of its ends (a local port alone may be shared
    // by connections to different peers), so its close can be counted.
    const std::pair<std::string, int> peer(peerIP != nullptr ? peerIP : "", peerPort);
    for (auto& [fd, s] : socks_) {
      if (!s->owned || s->queue) continue;
      if (endpointOf(fd, false).second != localPort || endpointOf(fd, true) != peer) continue;
      s->queue = g;
      s->localPort = localPort;
      isNew = true;
      if (!s->settled) watchSetup(s, sockState::phase::settling);
      break;
    }
  }
  if (isNew && !g->serial() && !multiplexes(t->easy_)) g->answeredSerially();
  g->connected(*t, localPort, isNew);
  if (g->hasQueue()) schedulePump(g);
}

// Makes curl send what it queued on the connection with this local port. Resuming a call on
// an HTTP/2 connection flushes that connection's pending frames; a pause and resume of another
// call on it changes nothing else for that call.
void curlLoop::drive(int localPort) {
  for (transfer& t : live_) {
    if (t.attached_ && !t.hop.done && t.hop.localPort == localPort) {
      curl().easy_pause(t.easy_, CURLPAUSE_ALL);
      curl().easy_pause(t.easy_, CURLPAUSE_CONT);
      return;
    }
  }
}

// The probe could not connect. With no connection of the origin up, the calls queued behind
// it would meet the same failure, so they end with its error now instead of each trying.
void curlLoop::probeFailed(originQueue* g, const transfer* probe, CURLcode rc) {
  const auto behind = g->probeFailed(*probe);
  if (behind.empty()) {
    if (g->hasQueue()) schedulePump(g);
    return;
  }
  for (transfer* w : behind) {
    std::memcpy(w->hop.errbuf, probe->hop.errbuf, sizeof w->hop.errbuf);
    w->finish(rc);
  }
}

// A call added to the multi is looked at when curl's timer next runs: it goes on a connection
// with room by the server's count, or curl holds it (pending, or waiting to multiplex on a
// connection being opened). Held calls would wait outside this client's view and pile onto the
// next new connection before its SETTINGS are read, so they are taken back into their queue.
void curlLoop::takeBackUnplaced() {
  if (fresh_.empty()) return;
  std::vector<transfer*> held;
  for (transfer* t : fresh_) {
    if (t->attached_ && !t->hop.done && t->hop.localPort == 0 && t->hop.queue &&
        !t->hop.queue->isProbe(*t) && !t->hop.queue->serial()) {
      held.push_back(t);
    }
  }
  fresh_.clear();
  std::unordered_map<originQueue*, std::vector<transfer*>> byQueue;
  for (transfer* t : held) {
    curl().multi_remove_handle(multi_, t->easy_);
    t->attached_ = false;
    byQueue[t->hop.queue].push_back(t);
  }
  for (auto& [g, calls] : byQueue) {
    g->unplaced(calls);
    schedulePump(g);
  }
}

}  // namespace zedored::curlclient

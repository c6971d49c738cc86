// The watch on a new connection's set-up. curl bounds the TCP connect and the TLS handshake
// only together (CURLOPT_CONNECTTIMEOUT); here each phase has its own bound, on every
// connection to an HTTPS origin, armed as the phase begins.
#include <cstdio>

#include "llm/curl_loop.hpp"
#include "llm/wait_report.hpp"

namespace zedored::curlclient {

namespace {

// A server's SETTINGS come right after the handshake. One that sends them before curl hands
// the connection to its call leaves no later sign of them: after this long the connection is
// taken as settled anyway.
constexpr auto kSettingsGrace = std::chrono::milliseconds(250);

// Through a proxy the handshake's bound also covers the CONNECT before it: curl records the
// proxy's answer once its head is complete, so none means no handshake has begun.
bool tunnelPending(const transfer& t) {
  long proxyStatus = 0;
  return t.hop.viaProxy &&
         curl().easy_getinfo(t.easy(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus) == CURLE_OK &&
         proxyStatus == 0;
}

}  // namespace

void curlLoop::watchSetup(const std::shared_ptr<sockState>& s, sockState::phase p) {
  s->setup = p;
  s->phaseSince = std::chrono::steady_clock::now();
  if (p == sockState::phase::done) {
    if (s->setupTimer) s->setupTimer->cancel();
    return;
  }
  if (!s->setupTimer) s->setupTimer.emplace(loop_);
  s->setupTimer->expires_after(p == sockState::phase::connecting  ? settings_.connectTimeout
                               : p == sockState::phase::handshake ? settings_.tlsHandshakeTimeout
                                                                  : kSettingsGrace);
  s->setupTimer->async_wait([this, s, p](boost::system::error_code ec) {
    if (ec || s->closed || s->setup != p) return;
    if (p == sockState::phase::settling) {
      settle(s);
    } else {
      setupOverdue(s);
    }
  });
}

void curlLoop::settle(const std::shared_ptr<sockState>& s) {
  if (s->settled) return;
  s->settled = true;
  watchSetup(s, sockState::phase::done);
  if (s->queue) {
    s->queue->settled(s->localPort);
    schedulePump(s->queue);
  }
}

// The connect or the handshake took longer than its bound: the call that opened the
// connection ends with that, and so do the calls queued behind it when no other connection of
// the origin is up.
void curlLoop::setupOverdue(const std::shared_ptr<sockState>& s) {
  transfer* t = nullptr;
  for (transfer& c : live_) {
    if (&c == s->opener && c.attached_ && c.hop.localPort == 0) {
      t = &c;
      break;
    }
  }
  const bool connecting = s->setup == sockState::phase::connecting;
  s->setup = sockState::phase::done;
  if (!t) return;  // its opener went, and curl closes it with that call
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - s->phaseSince);
  std::snprintf(t->hop.errbuf, sizeof t->hop.errbuf, "%s",
                (std::string(connecting          ? "connect timeout"
                             : tunnelPending(*t) ? "proxy CONNECT timeout"
                                                 : "TLS handshake timeout") +
                 " after " + secondsText(waited))
                    .c_str());
  originQueue* g = t->hop.queue;
  const bool probe = g && g->isProbe(*t);
  detach(t);
  if (probe) probeFailed(g, t, CURLE_OPERATION_TIMEDOUT);
  t->finish(CURLE_OPERATION_TIMEDOUT);
}

}  // namespace zedored::curlclient

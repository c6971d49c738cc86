// The watch on a connection's set-up. curl bounds the TCP connect and the TLS set-up only
// together; a server that accepts and then stays silent in the handshake is cut off
// tlsHandshakeTimeout after the TCP connect instead.
#include <cstdio>

#include "llm/curl_loop.hpp"

namespace zedored::curlclient {

void loopState::watchHandshake(transfer* t) {
  if (!t->handshakeWatch) t->handshakeWatch.emplace(loop);
  t->handshakeWatch->expires_after(std::chrono::seconds(1));
  t->handshakeWatch->async_wait([this, t](boost::system::error_code ec) {
    // Cancelled, ended, connected, or no longer this loop's probe (a later hop of the call).
    if (ec || !t->attached || t->localPort != 0 || t->loop != this || !t->gate ||
        t->gate->admission.probe() != t->id()) {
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

}  // namespace zedored::curlclient

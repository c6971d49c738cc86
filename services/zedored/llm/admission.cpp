#include "llm/admission.hpp"

#include <algorithm>

namespace zedored {

originAdmission::originAdmission(std::size_t streamsPerConnection)
    : perConnection_(std::max<std::size_t>(1, streamsPerConnection)) {}

std::size_t originAdmission::shownLimit() const {
  // A server announces one limit for all its connections, so a new one starts from what the
  // others showed; unless one carries more than that, proving the limit lower only where it
  // showed (a connection the server is closing with GOAWAY takes no new streams, say).
  std::size_t most = 0;
  for (const auto& k : ready_) most = std::max(most, k.limit);
  for (const auto& k : ready_) {
    if (k.streams > most) return 0;
  }
  return most;
}

std::size_t originAdmission::room(const connection& k, std::size_t shown) const {
  // Before its SETTINGS curl takes a connection to carry 100 streams; what the server carried
  // at once on another connection it will take on this one too. Nothing proven: only the call
  // that opened it.
  if (!k.settled) return std::max<std::size_t>(1, std::min({proven_, perConnection_, kStreamsBeforeSettings}));
  const std::size_t limit = k.limit != 0 ? k.limit : shown;
  return limit != 0 ? std::min(limit, perConnection_) : perConnection_;
}

originAdmission::connection* originAdmission::find(int localPort) {
  for (auto& k : ready_) {
    if (k.localPort == localPort) return &k;
  }
  return nullptr;
}

void originAdmission::enqueue(callId c, std::int64_t rank) {
  leave(c);
  const auto key = std::make_pair(rank, arrivals_++);
  queue_.emplace(key, c);
  queuedAt_.emplace(c, key);
}

void originAdmission::leave(callId c) {
  if (auto it = queuedAt_.find(c); it != queuedAt_.end()) {
    queue_.erase(it->second);
    queuedAt_.erase(it);
  }
  if (auto it = inCurl_.find(c); it != inCurl_.end()) {
    if (connection* k = it->second.localPort != 0 ? find(it->second.localPort) : nullptr) {
      k->streams -= std::min<std::size_t>(k->streams, 1);
    }
    if (it->second.localPort == 0) --unplaced_;
    inCurl_.erase(it);
  }
  dropProbe(c);
}

void originAdmission::connected(callId c, int localPort, bool isNew) {
  if (isNew && !knows(localPort)) ready_.push_back({localPort});
  if (auto it = inCurl_.find(c); it != inCurl_.end() && it->second.localPort == 0) {
    it->second.localPort = localPort;
    --unplaced_;
    if (connection* k = find(localPort)) {
      ++k->streams;
      if (k->settled) proven_ = std::max(proven_, k->streams);
    }
  }
  dropProbe(c);
}

void originAdmission::settled(int localPort) {
  if (connection* k = find(localPort)) k->settled = true;
}

void originAdmission::closed(int localPort) {
  std::erase_if(ready_, [&](const connection& k) { return k.localPort == localPort; });
}

bool originAdmission::knows(int localPort) const {
  return std::any_of(ready_.begin(), ready_.end(),
                     [&](const connection& k) { return k.localPort == localPort; });
}

void originAdmission::answeredSerially() { serial_ = true; }

void originAdmission::unplaced(const std::vector<callId>& calls) {
  if (calls.empty()) return;
  // curl found no room where this count saw some: the server's limit is what each such
  // connection carries now.
  const std::size_t shown = shownLimit();
  for (auto& k : ready_) {
    if (k.settled && k.streams < room(k, shown)) k.limit = std::max<std::size_t>(1, k.streams);
  }
  for (callId c : calls) {
    auto it = inCurl_.find(c);
    if (it == inCurl_.end() || it->second.localPort != 0) continue;
    const std::int64_t rank = it->second.rank;
    inCurl_.erase(it);
    --unplaced_;
    dropProbe(c);
    enqueue(c, rank);
  }
}

std::vector<originAdmission::callId> originAdmission::probeFailed(callId probe) {
  dropProbe(probe);
  std::vector<callId> out;
  if (!ready_.empty()) return out;
  out.reserve(queue_.size());
  for (const auto& [key, c] : queue_) out.push_back(c);
  queue_.clear();
  queuedAt_.clear();
  return out;
}

bool originAdmission::isProbe(callId c) const {
  return std::find(probes_.begin(), probes_.end(), c) != probes_.end();
}

void originAdmission::dropProbe(callId c) { std::erase(probes_, c); }

// Whether every connection being full, one more may be opened now. The first always; more
// only once a settled connection showed the server multiplexes, and while the calls queued are
// more than the connections being opened will carry in full. Each opens its own connection,
// in parallel: a burst does not wait for the connections it needs one handshake at a time.
bool originAdmission::mayProbe() const {
  if (probes_.empty()) return true;
  if (probes_.size() >= kParallelProbes || serial_) return false;
  if (std::none_of(ready_.begin(), ready_.end(), [](const connection& k) { return k.settled; })) {
    return false;
  }
  const std::size_t shown = shownLimit();
  const std::size_t perNew = shown != 0 ? std::min(shown, perConnection_) : perConnection_;
  return perNew >= kParallelProbesFrom && queue_.size() > probes_.size() * perNew;
}

bool originAdmission::unsettled() const {
  // One curl would still put a probe on: it has fewer streams than curl assumes before SETTINGS.
  const std::size_t assumed = std::min(perConnection_, kStreamsBeforeSettings);
  return std::any_of(ready_.begin(), ready_.end(),
                     [&](const connection& k) { return !k.settled && k.streams < assumed; });
}

std::size_t originAdmission::capacity() const {
  std::size_t n = 0;
  const std::size_t shown = shownLimit();
  for (const auto& k : ready_) n += room(k, shown);
  return n;
}

originAdmission::step originAdmission::pump() {
  step s;
  while (!queue_.empty()) {
    // Over HTTP/1.x every call opens a connection unless curl has an idle one: calls go in as
    // the ones opening get theirs.
    if (serial_ && unplaced_ >= kSerialOpening) break;
    const bool room = serial_ || inCurl_.size() < capacity();
    // Wait for the connections being opened, or for a new one's SETTINGS while curl would put
    // a probe on it.
    if (!room && (!mayProbe() || unsettled())) break;
    const auto first = queue_.begin();
    const callId c = first->second;
    const std::int64_t rank = first->first.first;
    queuedAt_.erase(c);
    queue_.erase(first);
    if (!room) {
      probes_.push_back(c);  // curl finds every connection full and opens one for it
      s.probes.push_back(c);
    }
    inCurl_.emplace(c, admitted{0, rank});
    ++unplaced_;
    s.admit.push_back(c);
  }
  return s;
}

}  // namespace zedored

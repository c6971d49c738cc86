#include "llm/admission.hpp"

#include <algorithm>

namespace zedored {

originAdmission::originAdmission(std::size_t streamsPerConnection)
    : perConnection_(std::max<std::size_t>(1, streamsPerConnection)) {}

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
  inCurl_.erase(c);
  if (probe_ == c) probe_.reset();
}

void originAdmission::connected(callId c, int localPort, bool isNew) {
  if (auto it = inCurl_.find(c); it != inCurl_.end()) it->second = localPort;
  if (isNew && !knows(localPort)) {
    ready_.push_back({localPort, false});
  }
  if (probe_ == c) probe_.reset();
}

void originAdmission::settled(int localPort) {
  for (auto& k : ready_) k.settled = k.settled || k.localPort == localPort;
}

void originAdmission::closed(int localPort) {
  std::erase_if(ready_, [&](const connection& k) { return k.localPort == localPort; });
}

bool originAdmission::knows(int localPort) const {
  return std::any_of(ready_.begin(), ready_.end(),
                     [&](const connection& k) { return k.localPort == localPort; });
}

void originAdmission::answeredSerially() { serial_ = true; }

std::vector<originAdmission::callId> originAdmission::probeFailed(callId probe) {
  if (probe_ == probe) probe_.reset();
  std::vector<callId> out;
  if (!ready_.empty()) return out;
  out.reserve(queue_.size());
  for (const auto& [key, c] : queue_) out.push_back(c);
  queue_.clear();
  queuedAt_.clear();
  return out;
}

std::size_t originAdmission::capacity() const {
  std::size_t n = 0;
  for (const auto& k : ready_) {
    n += k.settled ? perConnection_ : std::min(perConnection_, kStreamsBeforeSettings);
  }
  return n;
}

originAdmission::step originAdmission::pump() {
  step s;
  while (!queue_.empty()) {
    const bool room = serial_ || inCurl_.size() < capacity();
    if (!room && probe_) break;  // wait for the connection being opened
    const auto first = queue_.begin();
    const callId c = first->second;
    queuedAt_.erase(c);
    queue_.erase(first);
    if (!room) {
      probe_ = c;  // curl finds every connection full and opens one for it
      s.probe = c;
    }
    inCurl_.emplace(c, 0);
    s.admit.push_back(c);
  }
  return s;
}

}  // namespace zedored

// One call's hop in curl: its place in the loop's list, how it ends, is cancelled and is
// awaited, and the callbacks through which curl hands it the reply.
#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "llm/curl_loop.hpp"

namespace zedored::curlclient {

transfer::transfer(curlLoop& l, std::size_t cap, std::chrono::steady_clock::time_point startedAt)
    : loop_(&l), cap_(cap), startedAt_(startedAt) {
  l.enlist(*this);
}

void transfer::watchBy(requestContext& ctx) {
  ctx.setOnCancel([this] { cancel(); });
  watched_ = &ctx;
}

void transfer::unwatch() {
  if (requestContext* w = std::exchange(watched_, nullptr)) w->clearOnCancel();
}

bool transfer::setHeaders(const httpRequest& req, bool sendsCredential, bool sendsBody) {
  curl().slist_free_all(std::exchange(headers_, nullptr));
  return buildHeaderList(headers_, req, sendsCredential, sendsBody);
}

bool transfer::haveEasy() {
  if (!easy_) easy_ = loop_->takeEasy();
  return easy_ != nullptr;
}

transfer::~transfer() {
  if (watched_) watched_->clearOnCancel();
  if (loop_) {
    loop_->detach(this);
    loop_->budget().give(held_);
    if (easy_) loop_->giveEasy(easy_);
  }
  curl().slist_free_all(headers_);
}

void transfer::moveTo(curlLoop& l) {
  if (easy_) loop_->giveEasy(std::exchange(easy_, nullptr));
  inLoop_.unlink();
  loop_ = &l;
  l.enlist(*this);
}

void transfer::wake() {
  if (!waiter_) return;
  auto h = std::move(*waiter_);
  waiter_.reset();
  // Resume from the loop's queue, not from inside whoever finished or cancelled the call.
  asio::post(loop_->context().get_executor(), std::move(h));
}

void transfer::finish(CURLcode rc) {
  hop.code = rc;
  hop.done = true;
  wake();
}

void transfer::cancel() {
  if (hop.done || !loop_) return;
  cancelled_ = true;
  // libcurl as Debian 12 ships it (7.88) queues the reset of a removed HTTP/2 stream until
  // something else drives its connection, and the provider would go on working for nobody. So:
  // the last call on a connection takes the connection with it, and otherwise the connection is
  // driven at once (tlsEdgeTest.LeavingClientResetsItsStreamWhileOthersShareTheConnection).
  const bool multiplexed = attached_ && loop_->perOrigin() && hop.localPort != 0;
  if (multiplexed) curl().easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curlLoop* l = loop_;
  l->detach(this);
  hop.done = true;
  wake();
  if (multiplexed) l->drive(hop.localPort);
}

// curl calls this once the hop has a connection that finished its set-up (TCP, TLS, ALPN),
// right before the request goes out, whether the connection is new or reused.
int transfer::onConnected(void* clientp, char* peerIP, char*, int peerPort, int localPort) {
  auto* t = static_cast<transfer*>(clientp);
  t->hop.connectedAt = std::chrono::steady_clock::now();
  // Every send of the request comes through here, curl's own resends too (a stream refused
  // after a GOAWAY, a reused connection that died). curl rewinds a body it reads through the
  // callback only when it counts bytes as written, which a stream it queued but never sent
  // does not, so the body starts over here whatever curl counted.
  if (t->hop.remake != nullptr && t->hop.upload != nullptr) {
    if (t->hop.bodyDropped) {
      *t->hop.upload = (*t->hop.remake)();
      t->hop.bodyDropped = false;
    }
    t->hop.uploaded = 0;
    t->hop.sent = false;
  }
  if (t->hop.queue != nullptr && t->loop_ != nullptr)
    t->loop_->connectionUp(t, peerIP, peerPort, localPort);
  return CURL_PREREQFUNC_OK;
}

void curlLoop::letGoOfBody(transfer& t) {
  std::string().swap(t.body_);
  budget_.give(std::exchange(t.held_, 0));
}

// Makes room in the body for need bytes, never past the cap: its buffer grows by half, or, when
// the budget has not that much left, by an eighth at most, so that a reply near the budget does
// not take what the others still need. The growth is taken from the budget first, and the buffer
// moved into one of exactly that size (a string grown in place may double), so that what the
// budget counts is what the reply takes. False when not even need fits.
bool transfer::holdBody(std::size_t need) {
  const std::size_t now = body_.capacity();
  if (need <= now) return true;
  replyBudget& b = loop_->budget();
  const std::size_t half = std::min(cap_, std::max(need, now + now / 2));
  std::size_t got = b.take(half - held_, half - held_);
  if (got == 0) {
    const std::size_t eighth = std::min(half, need + std::max(kReplyStep, now / 8));
    got = b.take(need - held_, eighth - held_);
  }
  if (got == 0) return false;
  held_ += got;
  std::string grown;
  grown.reserve(held_);
  grown.append(body_);
  body_.swap(grown);
  return true;
}

size_t transfer::onBody(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  const size_t len = size * n;
  const size_t room = t->cap_ - std::min(t->cap_, t->body_.size());
  if (!t->holdBody(t->body_.size() + std::min(len, room))) {
    // Other replies hold what this one would need: it is read no further, and what it held goes
    // back at once for them.
    t->hop.refusedAt = t->body_.size() + std::min(len, room);
    t->loop_->letGoOfBody(*t);
    return 0;
  }
  if (len > room) {
    // Past the cap the rest would only be dropped: stop the transfer instead of reading an
    // endless or inflating body to its end. The call still returns the capped bytes.
    t->body_.append(p, room);
    t->hop.capped = true;
    return 0;
  }
  t->body_.append(p, len);
  return len;
}

size_t transfer::onHeader(char*, size_t size, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  if (size * n == 2) t->hop.headersDone = true;  // the blank line; interim replies end with one too
  return size * n;
}

size_t transfer::onUpload(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  const std::string& b = *t->hop.upload;
  const size_t len = std::min(size * n, b.size() - std::min(b.size(), t->hop.uploaded));
  std::copy_n(b.data() + t->hop.uploaded, len, p);
  t->hop.uploaded += len;
  return len;
}

// curl sends the request again from the start (a refused stream, a reused connection that died):
// a body let go of is made again, the same bytes.
int transfer::onSeek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<transfer*>(userp);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  // The request goes out again, possibly within the very action that saw it sent: what that
  // action would let go of after it returns is in use again until this send is through.
  t->hop.sent = false;
  if (t->hop.bodyDropped) {
    *t->hop.upload = (*t->hop.remake)();
    t->hop.bodyDropped = false;
  }
  if (static_cast<std::size_t>(offset) > t->hop.upload->size()) return CURL_SEEKFUNC_FAIL;
  t->hop.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int transfer::onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal,
                         curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(clientp);
  if (!t->hop.sent && ultotal > 0 && ulnow >= ultotal && t->loop_) {
    t->hop.sent = true;
    t->loop_->sentNow(t);  // not here: options may not change inside curl's callbacks
  }
  return 0;
}

}  // namespace zedored::curlclient

#pragma once
// The parts of the outbound client behind httpClient: curl's multi interface on an event loop
// (curl_loop.cpp, in the shape of curl's asiohiper example), admission of HTTPS calls per
// origin (origin_queue.cpp, driving the pure admission.hpp), one call's hop in curl
// (transfer.cpp), the options of a hop (hop_options.cpp) and the watch on a connection's set-up
// (connect_watch.cpp). Internal to llm/.
#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/request_context.hpp"
#include "base/result.hpp"
#include "llm/admission.hpp"
#include "llm/curl_api.hpp"
#include "llm/http_types.hpp"

namespace zedored::curlclient {

namespace asio = boost::asio;
namespace intrusive = boost::intrusive;

// Precondition of everything here: the client was made with libcurl loaded.
inline const curlApi& curl() { return loadedCurlApi(); }

class curlLoop;
class originQueue;
class transfer;
// A transfer's place in a list of its loop's; it leaves the list by itself as it ends.
using transferHook = intrusive::list_member_hook<intrusive::link_mode<intrusive::auto_unlink>>;

constexpr std::size_t kPoolCap = 256;
constexpr long kIdleConnectionCap = 256;   // per multi
constexpr std::size_t kQueueCap = 64;      // distinct origins queued per loop; more go straight in
constexpr long kReceiveBuffer = 1024;      // curl's minimum; replies are read in pieces anyway
constexpr long kUploadBuffer = 16 * 1024;  // curl's minimum
// curl's own timeouts stand behind this client's timers by this much, so the texts of these
// timers (which say where the time went) are the ones a call ends with.
constexpr auto kCurlBackstop = std::chrono::milliseconds(1000);

// The memory that provider replies being read take, in every loop together, against their
// budget. One count for the process, as the bound is the process's: a share per loop would turn
// a reply away on one loop while another loop's share sat unused, and with many loops a share
// would be smaller than one reply. A reply's buffer grows by half at a time, each step taken
// from here, so the shared count is written a few times per reply, not per piece curl hands over.
class replyBudget {
 public:
  explicit replyBudget(std::size_t limit) : limit_(limit) {}
  replyBudget(const replyBudget&) = delete;
  replyBudget& operator=(const replyBudget&) = delete;

  // Takes as many bytes as are left, up to most; none, and 0 returned, when fewer than least are.
  std::size_t take(std::size_t least, std::size_t most) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    std::size_t n = 0;
    do {
      const std::size_t left = limit_ - std::min(limit_, held);
      if (left < least) return 0;
      n = std::min(most, left);
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return n;
  }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};
// The least a reply's buffer grows by while the budget is short.
constexpr std::size_t kReplyStep = 16 * 1024;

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
  originQueue* queue = nullptr;  // set once a call of that origin ran on this connection
  int localPort = 0;
  bool settled = false;  // curl has read the server's SETTINGS
  // Who opened it (compared, never followed: it may be gone).
  const transfer* opener = nullptr;
  // The set-up of a connection to an HTTPS origin, each phase under its own bound: the TCP
  // connect (until the socket can first be written), the TLS handshake (until curl hands the
  // connection to a call), and a short wait for the server's SETTINGS.
  enum class phase { connecting, handshake, settling, done };
  phase setup = phase::done;
  std::chrono::steady_clock::time_point phaseSince{};
  std::optional<asio::steady_timer> setupTimer;
  // curl asked to write, the socket was writable and curl wrote nothing (an HTTP/2 flow-control
  // window closed, say): the write wait rests until the peer sends something or a while passes.
  bool outStalled = false;
  std::optional<asio::steady_timer> stallTimer;
};

// One call's state for the hop in flight. It lives in the send coroutine's frame and is
// linked into its loop's list so the client's destructor can detach it. The call sees the hop's
// facts (hop), its handle and its reply; the loop, its friend, keeps the rest (in curl or not,
// the waiting coroutine, the lists), and curl's callbacks into it are its own (transfer.cpp).
class transfer {
 public:
  transfer(curlLoop& l, std::size_t cap, std::chrono::steady_clock::time_point startedAt);
  ~transfer();
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  // What one hop knows of itself: made afresh, by one assignment, as each hop starts (the first,
  // a redirect's, a resend), so nothing of one hop is left over in the next.
  struct hopState {
    // The request body the hop reads from, and how far; remake set when it may be let go of
    // once sent (bodyDropped then) and made again should curl need it from the start.
    std::string* upload = nullptr;
    std::size_t uploaded = 0;
    const bodyMaker* remake = nullptr;
    bool bodyDropped = false;
    std::chrono::steady_clock::time_point deadline{};  // the call's, the same for every hop
    // Set while the hop goes to a multiplexing origin: the queue decides when it enters curl.
    originQueue* queue = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool done = false;
    CURLcode code = CURLE_OK;
    bool sent = false;  // the whole request was handed to the connection
    int localPort = 0;  // of the connection the hop runs on, once it has one
    // When this hop was handed to the loop, entered curl, got its connection.
    std::chrono::steady_clock::time_point hopAt{}, admittedAt{}, connectedAt{};
    bool opened = false;    // the hop opened a connection of its own
    bool viaProxy = false;  // the hop goes through a proxy: a tunnel asked for by CONNECT
    bool capped = false;    // the body reached cap and the transfer was stopped there
    bool headersDone = false;
    // Not 0: the body would have passed the budget at this size, and the transfer was stopped.
    std::size_t refusedAt = 0;
  };
  hopState hop;

  // Re-homes the call on another multi of its loop. Precondition: not in curl, not queued.
  void moveTo(curlLoop& l);
  // The hop's end, to co_await: an asynchronous operation rather than an awaitable, so a waiting
  // call has no coroutine frame for the wait itself.
  auto wait() {
    return asio::async_initiate<const asio::deferred_t&, void()>(waitStart{this}, asio::deferred);
  }
  // While the hop runs, ctx's cancellation ends it.
  void watchBy(requestContext& ctx);
  void unwatch();
  // The hop's header lines: every hop's headers, the credential only when sendsCredential. False
  // when out of memory.
  bool setHeaders(const httpRequest& req, bool sendsCredential, bool sendsBody);
  // Takes an easy handle from the loop's pool for the call's first hop; false when out of memory.
  bool haveEasy();
  CURL* easy() const { return easy_; }
  // The client ended while the call waited: the loop let go of the hop.
  bool orphaned() const { return loop_ == nullptr; }
  bool cancelled() const { return cancelled_; }
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }
  std::string takeBody() { return std::move(body_); }

 private:
  friend class curlLoop;
  struct waitStart {
    transfer* t;
    template <class Handler>
    void operator()(Handler&& h) const;
  };
  void finish(CURLcode rc);
  void cancel();
  void wake();
  // Makes room in body_ for need bytes against the budget (transfer.cpp).
  bool holdBody(std::size_t need);

  // curl's callbacks into the hop (transfer.cpp), set by curlLoop::setHopOptions.
  static int onConnected(void* clientp, char* peerIP, char*, int peerPort, int localPort);
  static size_t onBody(char* p, size_t size, size_t n, void* userp);
  static size_t onHeader(char*, size_t size, size_t n, void* userp);
  static size_t onUpload(char* p, size_t size, size_t n, void* userp);
  static int onSeek(void* userp, curl_off_t offset, int origin);
  static int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal,
                        curl_off_t ulnow);

  curlLoop* loop_;
  requestContext* watched_ = nullptr;  // whose cancel watcher points at this transfer
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::size_t cap_;
  std::string body_;
  bool attached_ = false;  // added to the multi
  bool cancelled_ = false;
  std::optional<asio::any_completion_handler<void()>> waiter_;
  // The transfer's place among its loop's, which the loop's end detaches.
  transferHook inLoop_;
  std::chrono::steady_clock::time_point startedAt_;  // when the call started
  // The place of the hop in its loop's list of deadlines, which ends the call wherever it waits.
  transferHook inDeadlines_;
  // What body_'s buffer holds of the client's replyBudget: its capacity, grown only by holdBody;
  // given back when the call ends or its next hop starts.
  std::size_t held_ = 0;
};

// An origin's HTTPS calls on one loop: its admission (admission.hpp), told and asked in terms of
// the loop's transfers, and whether a pump of it is already posted.
class originQueue {
 public:
  explicit originQueue(std::size_t perConnection) : admission_(perConnection) {}

  // Calls wait in the order of their deadlines.
  void enqueue(const transfer& t);
  void leave(const transfer& t) { admission_.leave(idOf(t)); }
  bool isProbe(const transfer& t) const { return admission_.isProbe(idOf(t)); }
  void connected(const transfer& t, int localPort, bool isNew) {
    admission_.connected(idOf(t), localPort, isNew);
  }
  // The calls queued behind a probe that could not connect, which end with its error.
  std::vector<transfer*> probeFailed(const transfer& probe);
  void unplaced(const std::vector<transfer*>& calls);
  struct step {
    std::vector<transfer*> admit;
    std::vector<transfer*> probes;
  };
  step pump();

  void settled(int localPort) { admission_.settled(localPort); }
  void closed(int localPort) { admission_.closed(localPort); }
  void answeredSerially() { admission_.answeredSerially(); }
  bool serial() const { return admission_.serial(); }
  bool hasQueue() const { return admission_.hasQueue(); }
  bool knows(int localPort) const { return admission_.knows(localPort); }
  std::size_t probing() const { return admission_.probing(); }
  std::size_t connections() const { return admission_.connections(); }

  // True when a pump is to be posted now: none is yet. The posted pump calls pumped first.
  bool postPump() { return !std::exchange(pumpPosted_, true); }
  void pumped() { pumpPosted_ = false; }

 private:
  static originAdmission::callId idOf(const transfer& t) {
    return reinterpret_cast<originAdmission::callId>(&t);
  }
  static transfer* of(originAdmission::callId c) { return reinterpret_cast<transfer*>(c); }
  static std::vector<transfer*> transfers(const std::vector<originAdmission::callId>& calls);

  originAdmission admission_;
  bool pumpPosted_ = false;
};

// curl's multi interface on one event loop, for the calls of one scheme (curl_loop.cpp), their
// admission per origin and their deadlines (origin_queue.cpp), and the watch on new connections'
// set-up (connect_watch.cpp).
class curlLoop {
 public:
  // perOrigin: this multi carries the HTTPS calls, admitted per origin through their queues. An
  // error when curl cannot make the multi or share handle.
  static result<std::unique_ptr<curlLoop>> open(asio::io_context& l, const httpSettings& s,
                                                bool perOrigin, replyBudget& budget);
  ~curlLoop();
  curlLoop(const curlLoop&) = delete;
  curlLoop& operator=(const curlLoop&) = delete;

  // ---- for a call's hops (http_client.cpp)
  bool perOrigin() const { return perOrigin_; }
  replyBudget& budget() const { return budget_; }
  // The queue of an origin's calls; nullptr past kQueueCap origins, whose calls go straight in.
  originQueue* queueFor(const std::string& key);
  CURL* takeEasy();
  // The hop's options on t.easy: where it goes, what it sends, and the callbacks into t
  // (hop_options.cpp). Precondition: t.headers holds the hop's header lines. A body with
  // t.hop.remake set is read through t.hop.upload, else curl reads it in place.
  void setHopOptions(transfer& t, const char* url, const std::string& proxy,
                     const std::string& method, const std::string& body, bool sendsBody);
  // Starts the hop: through its queue when it has one, else straight into curl.
  void start(transfer* t);

  // ---- for a transfer and curl's callbacks into it (transfer.cpp)
  asio::io_context& context() const { return loop_; }
  void enlist(transfer& t) { live_.push_front(t); }
  void giveEasy(CURL* e);
  // Takes the hop out of curl, its queue and the deadlines.
  void detach(transfer* t);
  // Makes curl send what it queued on the connection with this local port.
  void drive(int localPort);
  // The hop has its connection (a new one or one reused), from curl's prerequisite callback.
  void connectionUp(transfer* t, const char* peerIP, int peerPort, int localPort);
  // The hop's request went out in the current action; what it holds for it goes after it.
  void sentNow(transfer* t) { sent_.push_back(t); }
  // Frees t's body and gives what its buffer held back to the budget (transfer.cpp).
  void letGoOfBody(transfer& t);

 private:
  curlLoop(asio::io_context& l, const httpSettings& s, bool perOrigin, replyBudget& budget,
           CURLM* m, CURLSH* sh);

  // A loop's transfers, and those of them timed, earliest deadline first.
  template <transferHook transfer::*Hook>
  using transferList =
      intrusive::list<transfer, intrusive::member_hook<transfer, transferHook, Hook>,
                      intrusive::constant_time_size<false>>;

  // curl's callbacks into the loop: they only record state and arm asio waits, never call
  // curl_multi_* (curl_loop.cpp).
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int onTimer(CURLM*, long ms, void* userp);
  static curl_socket_t onOpen(void* clientp, curlsocktype purpose, curl_sockaddr* a);
  static int onClose(void* clientp, curl_socket_t fd);

  void act(curl_socket_t fd, int events);
  void reapDone();
  void releaseUploadBuffers();
  void takeBackUnplaced();
  void watch(const std::shared_ptr<sockState>& s, int dir);
  void ready(const std::shared_ptr<sockState>& s, int dir, boost::system::error_code ec);
  void restOut(const std::shared_ptr<sockState>& s);
  std::shared_ptr<sockState> track(curl_socket_t fd, bool owned);

  void admit(transfer* t);
  void pump(originQueue* g);
  void schedulePump(originQueue* g);
  void probeFailed(originQueue* g, const transfer* probe, CURLcode rc);
  // Ends the call now: its deadline passed wherever it was.
  void expire(transfer* t);
  // The deadlines of the hops in flight, earliest first, under one timer for the loop rather than
  // one per call (origin_queue.cpp).
  void timeHop(transfer* t);
  static void untimeHop(transfer* t);
  void armDeadlines();
  void deadlinesDue();
  // The set-up watch on a new connection's socket (connect_watch.cpp).
  void watchSetup(const std::shared_ptr<sockState>& s, sockState::phase p);
  void setupOverdue(const std::shared_ptr<sockState>& s);
  void settle(const std::shared_ptr<sockState>& s);

  asio::io_context& loop_;
  const httpSettings& settings_;
  const bool perOrigin_;
  replyBudget& budget_;  // the client's, shared by every loop
  long hostLimit_ = 0;   // CURLMOPT_MAX_HOST_CONNECTIONS as last set
  CURLM* multi_;
  CURLSH* share_;
  asio::steady_timer timer_;
  transferList<&transfer::inDeadlines_> timed_;
  asio::steady_timer deadlines_;
  std::chrono::steady_clock::time_point deadlinesArmedFor_{};  // the epoch: not armed
  std::unordered_map<curl_socket_t, std::shared_ptr<sockState>> socks_;
  std::vector<CURL*> pool_;
  transferList<&transfer::inLoop_> live_;
  std::vector<transfer*> sent_;  // calls whose request went out during the current action
  // Gated calls admitted since curl's timer last ran: it places new calls when it does.
  std::vector<transfer*> fresh_;
  std::unordered_map<std::string, std::unique_ptr<originQueue>> queues_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for posted pumps
};

template <class Handler>
void transfer::waitStart::operator()(Handler&& h) const {
  if (t->hop.done) {
    asio::post(t->loop_->context().get_executor(), std::forward<Handler>(h));
  } else {
    t->waiter_.emplace(std::forward<Handler>(h));
  }
}

// The hop's header lines: every hop's headers, the credential only when sendsCredential.
// False when out of memory.
bool buildHeaderList(curl_slist*& list, const httpRequest& req, bool sendsCredential,
                     bool sendsBody);

// Bytes the kernel has sent on a TCP socket so far; nullopt where it does not say
// (socket_stats.cpp, apart because the kernel's tcp_info clashes with the C library's).
std::optional<std::uint64_t> bytesSent(int fd);

}  // namespace zedored::curlclient

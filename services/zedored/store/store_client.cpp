/*
 * Keeps one connection to the store alive and shares it among concurrent calls. maintain opens a
 * link, publishes it in link_ and reads replies until the link fails, then starts over with a new
 * one. call queues a pendingCall and its bytes in the same order and sleeps on a timer; writeOut
 * sends the bytes, and readReplies hands each reply to the oldest pendingCall, whose timer is
 * cancelled once it has all it wants. Faults end in failLink, which wakes every waiting call with
 * the reason. The state has no locks, so all of it but storeHealth must stay on the loop's thread.
 */
#include "store/store_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>
#include <variant>

namespace zedored {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tcpSocket = tcp::socket;
using tlsSocket = asio::ssl::stream<tcp::socket>;
using unixSocket = asio::local::stream_protocol::socket;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// fetch_sub returns the count before it, so 1 marks the last loop to recover: with three loops
// down, the first two recoveries are silent and the third reports.
void storeHealth::connected(bool wasDown) {
  ready_.fetch_add(1);
  if (wasDown && down_.fetch_sub(1) == 1) say_("cache store available again");
}

// wasDown keeps a loop from being counted in down_ twice. The line is said on the step from 0 to
// 1, so further loops failing during the same outage add none.
void storeHealth::lost(bool wasDown, bool wasUp, std::string_view why) {
  if (wasUp) ready_.fetch_sub(1);
  if (wasDown) return;
  if (down_.fetch_add(1) == 0) {
    say_("cache store unavailable (plans go on without it): " + std::string(why));
  }
}

// One context serves the TLS streams of successive links. A loading failure is kept here because
// the constructor does not report it; open returns it once TCP is connected.
struct storeClient::tlsState {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::string failure;  // the roots could not be loaded
};

namespace {

// Shared by the waiting coroutine and the link's queue, so it outlives its removal from the queue.
// done is set when got reaches want replies or when the link fails, and failed tells the two
// apart.
struct pendingCall {
  pendingCall(asio::io_context& io, std::size_t n) : want(n), timer(io) {}
  std::size_t want;
  std::vector<storeReply> got;
  std::optional<error> failed;
  bool done = false;
  asio::steady_timer timer;  // the bound; cancelled once the call is done
};

}  // namespace

// All state of one connection, made anew for each attempt. Coroutines hold it by shared_ptr, so
// the buffers they read or write stay valid after storeClient drops link_.
struct storeClient::link {
  template <class Socket, class... Args>
  link(asio::io_context& io, std::size_t limit, std::in_place_type_t<Socket> t, Args&&... args)
      : sock(t, io, std::forward<Args>(args)...), reader(limit), guard(io) {}

  std::variant<tcpSocket, tlsSocket, unixSocket> sock;
  respReader reader;
  std::deque<std::shared_ptr<pendingCall>> pending;
  std::string out;      // commands waiting to be written
  std::string sending;  // commands being written
  bool writing = false;
  bool closed = false;
  std::string why;           // once closed
  asio::steady_timer guard;  // bounds the making of the connection
  std::optional<tcp::resolver> resolver;
};

namespace {

using link = storeClient::link;

template <class F>
auto withSocket(link& l, F&& f) {
  return std::visit(std::forward<F>(f), l.sock);
}

void closeSocket(link& l) {
  boost::system::error_code ignored;
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tlsSocket>) {
          s.next_layer().close(ignored);
        } else {
          s.close(ignored);
        }
      },
      l.sock);
  // Closing a socket does not stop a name lookup still under way.
  if (l.resolver) l.resolver->cancel();
}

// Ends the connection: every call still waiting fails with why.
void failLink(link& l, std::string why) {
  // The first reason stands; later failures, such as a read aborted by the close, leave why alone.
  if (l.closed) return;
  l.closed = true;
  l.why = std::move(why);
  closeSocket(l);
  for (const auto& p : l.pending) {
    p->failed = error::transport(l.why);
    p->done = true;
    p->timer.cancel();
  }
  l.pending.clear();
}

// The reply goes to the oldest call; false when no call waits for one.
bool deliver(link& l, storeReply r) {
  if (l.pending.empty()) return false;
  const std::shared_ptr<pendingCall> p = l.pending.front();
  p->got.push_back(std::move(r));
  // A call of three commands stays at the front for three replies, and the fourth goes to the next
  // call.
  if (p->got.size() == p->want) {
    l.pending.pop_front();
    p->done = true;
    p->timer.cancel();
  }
  return true;
}

asio::awaitable<void> writeOut(std::shared_ptr<link> l) {
  // out is taken whole, and calls may append to it during the write, while sending must stay
  // unchanged until async_write completes. What was appended meanwhile goes out together in the
  // next round.
  while (!l->closed && !l->out.empty()) {
    l->sending.swap(l->out);
    l->out.clear();
    auto [ec, n] = co_await withSocket(*l, [&](auto& s) {
      return asio::async_write(s, asio::buffer(l->sending), tupleAwaitable);
    });
    l->sending.clear();
    if (ec) failLink(*l, "store: write failed: " + ec.message());
  }
  l->writing = false;
}

void startWriting(asio::io_context& io, const std::shared_ptr<link>& l) {
  // A running writeOut picks up the new bytes itself; a second one would mix its writes with the
  // first's.
  if (l->writing) return;
  l->writing = true;
  asio::co_spawn(io, writeOut(l), asio::detached);
}

// Reads replies until the connection ends, or (stopAfter > 0) until no call waits; the text is
// why it ended.
asio::awaitable<std::string> readReplies(std::shared_ptr<link> l, bool untilDone) {
  std::vector<char> buf(16384);
  for (;;) {
    if (untilDone && l->pending.empty()) co_return std::string();
    auto [ec, n] = co_await withSocket(
        *l, [&](auto& s) { return s.async_read_some(asio::buffer(buf), tupleAwaitable); });
    // failLink closes the socket, which aborts the read; checking closed first gives the real
    // reason rather than the abort's.
    if (l->closed) co_return l->why;
    if (ec) {
      co_return ec == asio::error::eof ? std::string("store: connection closed by the store")
                                       : "store: connection lost: " + ec.message();
    }
    if (auto fed = l->reader.feed({buf.data(), n}); !fed.ok()) co_return fed.err().text();
    for (;;) {
      auto r = l->reader.next();
      if (!r.ok()) co_return r.err().text();
      if (!r->has_value()) break;
      // Replies are matched by order alone, so a surplus one means the order can no longer be
      // relied on.
      if (!deliver(*l, std::move(**r))) co_return "store: a reply nobody asked for";
    }
  }
}

// The password never shows in what the store's own error replies are turned into.
std::string scrubbed(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

storeClient::storeClient(asio::io_context& io, const storeSettings& settings, storeHealth& health)
    : io_(io), settings_(settings), health_(health) {
  if (settings.endpoint.via != storeEndpoint::transport::tls) return;
  tls_ = std::make_unique<tlsState>();
  boost::system::error_code ec;
  tls_->ctx.set_verify_mode(asio::ssl::verify_peer);
  // caFile takes the place of the system's roots, while caDir below is added to either.
  if (!settings.caFile.empty()) {
    tls_->ctx.load_verify_file(settings.caFile, ec);
  } else {
    tls_->ctx.set_default_verify_paths(ec);
  }
  if (!ec && !settings.caDir.empty()) tls_->ctx.add_verify_path(settings.caDir, ec);
  if (ec) tls_->failure = "store: trusted roots not loaded: " + ec.message();
}

storeClient::~storeClient() = default;

void storeClient::start() { asio::co_spawn(io_, maintain(), asio::detached); }

// A failed link stays in link_ until maintain runs again, hence the check of closed.
bool storeClient::ready() const { return link_ != nullptr && !link_->closed; }

asio::awaitable<result<std::vector<storeReply>>> storeClient::call(std::string commands,
                                                                   std::size_t count) {
  if (!ready()) co_return error::transport("store: not connected");
  const std::shared_ptr<link> l = link_;
  auto p = std::make_shared<pendingCall>(io_, count);
  // The bound starts before the write, so time spent behind earlier calls counts too.
  p->timer.expires_after(settings_.timeout);
  l->pending.push_back(p);
  l->out.append(commands);
  startWriting(io_, l);
  co_await p->timer.async_wait(tupleAwaitable);
  // Late replies could be taken for the next call's: the connection goes.
  if (!p->done) failLink(*l, "store: no reply within " + millis(settings_.timeout));
  // On a timeout failLink found this call still in pending and set failed on it.
  if (p->failed) co_return *p->failed;
  co_return std::move(p->got);
}

asio::awaitable<result<void>> storeClient::open(std::shared_ptr<link> l) {
  const storeEndpoint& e = settings_.endpoint;
  // Making a connection is no request's wait (calls fail at once meanwhile), so a handshake far
  // away gets more than one operation's bound.
  l->guard.expires_after(
      std::max<std::chrono::milliseconds>(settings_.timeout, std::chrono::seconds(1)));
  // One timer bounds lookup, connect, TLS handshake and hello together: a timeout of 50 ms gives 1
  // s, one of 3 s gives 3 s. The weak pointer keeps the handler from holding the link alive, and
  // ec is set when open cancels the guard.
  l->guard.async_wait([w = std::weak_ptr<link>(l)](boost::system::error_code ec) {
    if (ec) return;
    if (auto l = w.lock()) failLink(*l, "store: connection not made within its bound");
  });
  boost::system::error_code ec;
  if (e.via == storeEndpoint::transport::unixSocket) {
    std::tie(ec) = co_await std::get<unixSocket>(l->sock).async_connect(
        asio::local::stream_protocol::endpoint(e.path), tupleAwaitable);
  } else {
    l->resolver.emplace(io_);
    auto [rec, found] =
        co_await l->resolver->async_resolve(e.host, std::to_string(e.port), tupleAwaitable);
    l->resolver.reset();
    // The guard may have failed the link during the wait; its text names the cause better than the
    // aborted operation's error.
    if (l->closed) co_return error::transport(l->why);
    if (rec) co_return error::transport("store: cannot resolve the host: " + rec.message());
    tcpSocket& s = e.via == storeEndpoint::transport::tls
                       ? std::get<tlsSocket>(l->sock).next_layer()
                       : std::get<tcpSocket>(l->sock);
    std::tie(ec, std::ignore) = co_await asio::async_connect(s, found, tupleAwaitable);
    if (!ec) s.set_option(tcp::no_delay(true), ec);
  }
  if (l->closed) co_return error::transport(l->why);
  if (ec) co_return error::transport("store: connect: " + ec.message());
  if (e.via == storeEndpoint::transport::tls) {
    if (!tls_->failure.empty()) co_return error::transport(tls_->failure);
    tlsSocket& s = std::get<tlsSocket>(l->sock);
    boost::system::error_code addressError;
    asio::ip::make_address(e.host, addressError);
    // SNI carries host names, not addresses, so it is sent only if e.host does not parse as an
    // address.
    if (addressError) SSL_set_tlsext_host_name(s.native_handle(), e.host.c_str());
    s.set_verify_mode(asio::ssl::verify_peer);
    // verify_peer checks the chain to a trusted root; this also requires the certificate to be for
    // e.host.
    s.set_verify_callback(asio::ssl::host_name_verification(e.host));
    std::tie(ec) = co_await s.async_handshake(asio::ssl::stream_base::client, tupleAwaitable);
    if (l->closed) co_return error::transport(l->why);
    if (ec) co_return error::transport("store: TLS handshake: " + ec.message());
  }
  // AUTH and SELECT as the URL asks, and a PING that a store wanting a password refuses.
  std::string hello;
  std::size_t n = 0;
  std::vector<std::string_view> steps;
  if (!e.password.empty()) {
    if (e.user.empty()) {
      appendCommand(hello, {"AUTH", e.password});
    } else {
      appendCommand(hello, {"AUTH", e.user, e.password});
    }
    steps.emplace_back("AUTH");
    ++n;
  }
  if (e.db != 0) {
    appendCommand(hello, {"SELECT", std::to_string(e.db)});
    steps.emplace_back("SELECT");
    ++n;
  }
  appendCommand(hello, {"PING"});
  steps.emplace_back("PING");
  ++n;
  auto p = std::make_shared<pendingCall>(io_, n);
  l->pending.push_back(p);
  // No call can add commands yet, as link_ is set after open succeeds, so AUTH goes first.
  l->out = std::move(hello);
  startWriting(io_, l);
  const std::string ended = co_await readReplies(l, true);
  l->guard.cancel();
  if (!ended.empty()) {
    failLink(*l, ended);
    co_return error::transport(scrubbed(ended, e.password));
  }
  for (std::size_t i = 0; i < p->got.size(); ++i) {
    const storeReply& r = p->got[i];
    // PING answers PONG, a status other than OK, so any status will do for it; steps[i] names the
    // command that got[i] answers.
    const bool fine = r.isOK() || (steps[i] == "PING" && r.kind == storeReply::type::status);
    if (!fine) {
      const std::string why =
          "store: " + std::string(steps[i]) + " refused: " +
          scrubbed(r.kind == storeReply::type::error ? r.text : "unexpected reply", e.password);
      failLink(*l, why);
      co_return error::transport(why);
    }
  }
  co_return result<void>();
}

// Runs for as long as the loop does. down records whether this loop is counted in storeHealth's
// down_, so only the first of a row of failed attempts is reported.
asio::awaitable<void> storeClient::maintain() {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds firstBackoff = 100ms;
  constexpr std::chrono::milliseconds lastBackoff = 5s;
  std::chrono::milliseconds backoff = firstBackoff;
  bool down = false;
  asio::steady_timer wait(io_);
  for (;;) {
    std::shared_ptr<link> l;
    const storeEndpoint& e = settings_.endpoint;
    const std::size_t limit = settings_.replyLimit;
    if (e.via == storeEndpoint::transport::unixSocket) {
      l = std::make_shared<link>(io_, limit, std::in_place_type<unixSocket>);
    } else if (e.via == storeEndpoint::transport::tls) {
      l = std::make_shared<link>(io_, limit, std::in_place_type<tlsSocket>, tls_->ctx);
    } else {
      l = std::make_shared<link>(io_, limit, std::in_place_type<tcpSocket>);
    }
    const result<void> opened = co_await open(l);
    if (opened.ok()) {
      link_ = l;
      health_.connected(down);
      down = false;
      const auto since = std::chrono::steady_clock::now();
      std::string why = co_await readReplies(l, false);
      // If a timeout or failed write has closed the link already, this does nothing, and l->why
      // below is the first reason.
      failLink(*l, why);
      link_.reset();
      health_.lost(false, true, scrubbed(l->why, e.password));
      down = true;
      // A store that restarted is most likely back at once; one that drops every connection
      // soon after it is made is tried less and less often.
      if (std::chrono::steady_clock::now() - since > lastBackoff) {
        backoff = firstBackoff;
        continue;
      }
    } else if (!down) {
      health_.lost(false, false, opened.err().text());
      down = true;
    }
    wait.expires_after(backoff);
    co_await wait.async_wait(tupleAwaitable);
    // Successive waits are 100, 200, 400, 800, 1600, 3200 and then 5000 ms. A connection that
    // lasted 5 s or less does not reset them.
    backoff = std::min(backoff * 2, lastBackoff);
  }
}

}  // namespace zedored

#include "llm/http_client.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cgroup.hpp"
#include "base/utf8.hpp"
#include "llm/curl_loop.hpp"
#include "llm/redirect.hpp"
#include "llm/wait_report.hpp"

namespace zedored {

namespace asio = boost::asio;
namespace urls = boost::urls;
using curlclient::curl;
using curlclient::curlLoop;
using curlclient::transfer;

namespace {

// The URL as error texts show it, without a password.
std::string shown(const urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url copy(u);
  copy.set_password("***");
  return std::string(copy.buffer());
}

bool clean(const httpHeader& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.name.empty() && std::none_of(h.name.begin(), h.name.end(), bad) &&
         h.name.find(':') == std::string::npos && std::none_of(h.value.begin(), h.value.end(), bad);
}

void dropHeader(std::vector<httpHeader>& hs, std::string_view name) {
  std::erase_if(hs,
                [&](const httpHeader& h) { return asciiLowered(h.name) == asciiLowered(name); });
}

std::string opWord(std::string_view method) {
  std::string op = asciiLowered(method.empty() ? "GET" : method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// curl resends, on another connection, a request whose reused connection closed before any byte
// of its reply (an HTTP/2 GOAWAY that left the stream unprocessed), and gives up after a few
// tries. A burst towards a provider that ends each connection after a few requests uses those
// tries up on connections that are closing in turn: such a hop goes out again, from the start,
// while its deadline allows, just as curl itself would have resent it.
constexpr int maxUnansweredResends = 10;
bool diedUnanswered(const transfer& t) {
  return (t.hop.code == CURLE_SEND_ERROR || t.hop.code == CURLE_RECV_ERROR) && !t.hop.headersDone &&
         !t.cancelled() && std::string_view(t.hop.errbuf).starts_with("Connection died");
}

// Why a finished hop failed, as the error text ends; empty when it did not.
std::string hopError(const transfer& t, std::size_t budget) {
  if (t.cancelled()) return "context canceled";
  if (t.hop.refusedAt != 0) {
    return "reply given up at " + std::to_string(t.hop.refusedAt) +
           " bytes: the provider replies held at once would pass LLM_REPLY_BUDGET (" +
           std::to_string(budget) + " bytes)";
  }
  CURLcode code = t.hop.code;
  if (code == CURLE_WRITE_ERROR && t.hop.capped) code = CURLE_OK;
  // curl's limit on one response header line (100 KiB) shows up as running out of memory.
  if (code == CURLE_OUT_OF_MEMORY && !t.hop.headersDone) return "server response header too large";
  if (code != CURLE_OK) return t.hop.errbuf[0] ? t.hop.errbuf : curl().easy_strerror(code);
  return "";
}

// Per loop, one multi for HTTPS and one for plain HTTP: the HTTPS one bounds connections
// per host, which would throttle plain HTTP/1.1, where every call needs its own.
struct perLoop {
  asio::io_context* ctx;
  std::unique_ptr<curlLoop> tls;
  std::unique_ptr<curlLoop> plain;
};

}  // namespace

std::size_t defaultReplyBudget(std::optional<std::uint64_t> memoryLimit) {
  const std::uint64_t budget = memoryLimit ? *memoryLimit / 4 : std::uint64_t{256} << 20;
  return static_cast<std::size_t>(std::max<std::uint64_t>(budget, replyBodyCap));
}

httpSettings httpSettingsFrom(const config& cfg) {
  httpSettings s;
  s.timeout = cfg.providerTimeout;
  s.connectTimeout = cfg.connectTimeout;
  s.tlsHandshakeTimeout = cfg.tlsHandshakeTimeout;
  s.caFile = cfg.caFile;
  s.caDir = cfg.caDir;
  s.streamsPerConnection = static_cast<long>(cfg.streamsPerConnection);
  s.maxBody = replyBodyCap;
  s.maxRedirects = redirectLimit;
  s.proxy = proxySettings::from(cfg);
  s.replyBudget = cfg.replyBudget > 0 ? cfg.replyBudget : defaultReplyBudget(cgroupMemoryLimit());
  return s;
}

struct httpClient::impl {
  explicit impl(httpSettings s) : settings(std::move(s)), budget(settings.replyBudget) {}
  httpSettings settings;
  std::string unavailable;         // why libcurl could not be loaded or set up; no loops then
  curlclient::replyBudget budget;  // before the loops, whose transfers give back to it as they go
  std::vector<perLoop> loops;

  const perLoop* find(asio::io_context& l) const {
    for (const auto& p : loops) {
      if (p.ctx == &l) return &p;
    }
    return nullptr;
  }
};

httpClient::httpClient(std::vector<asio::io_context*> loops, httpSettings settings)
    : impl_(std::make_unique<impl>(std::move(settings))) {
  if (loadCurl(impl_->unavailable) == nullptr) return;
  if (impl_->settings.caFile.empty()) {
    // The bundle curl was built to trust: the system store. Its directory twin is left out.
    if (CURL* e = curl().easy_init()) {
      char* bundle = nullptr;
      if (curl().easy_getinfo(e, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) {
        impl_->settings.caFile = bundle;
      }
      curl().easy_cleanup(e);
    }
  }
  for (auto* l : loops) {
    auto tls = curlLoop::open(*l, impl_->settings, true, impl_->budget);
    auto plain = curlLoop::open(*l, impl_->settings, false, impl_->budget);
    // As with libcurl missing: every call fails with the reason, and its plan is the fallback.
    if (!tls.ok() || !plain.ok()) {
      impl_->unavailable = (tls.ok() ? plain : tls).err().text();
      return;
    }
    impl_->loops.push_back({l, std::move(*tls), std::move(*plain)});
  }
}

httpClient::~httpClient() = default;

std::size_t httpClient::replyBudget() const { return impl_->budget.limit(); }

namespace {

// One call across its hops. The coroutine holds only this, and the work before and after each hop
// is done in these plain functions (docs/design.md, "Coroutine frames").
class callRun {
 public:
  callRun(const httpSettings& cfg, httpRequest& req) : cfg_(cfg), req_(req) {}

  // Each step says whether the call goes on; once one says no, outcome() is how it ended.
  // Checks the request and finds the call's loop. unavailable: why libcurl could not be loaded;
  // pair: the loop's multis, if it has any.
  bool begin(requestContext& ctx, const std::string& unavailable, const perLoop* pair) {
    return settle(checked(ctx, unavailable, pair));
  }
  // Starts the next hop.
  bool startHop(requestContext& ctx) { return settle(started(ctx)); }
  // The hop ended; true when another hop goes out.
  bool endHop(requestContext& ctx) { return settle(ended(ctx)); }
  transfer& hop() { return *t_; }
  result<httpReply> outcome() { return std::move(*out_); }
  // The call ended because its reply would have passed the budget for replies held at once.
  bool overBudget() const { return t_ && t_->hop.refusedAt != 0; }

 private:
  // The call's end, or nothing while it goes on.
  using ending = std::optional<result<httpReply>>;
  ending checked(requestContext& ctx, const std::string& unavailable, const perLoop* pair);
  ending started(requestContext& ctx);
  ending ended(requestContext& ctx);
  bool settle(ending e) {
    if (!e) return true;
    out_ = std::move(e);
    return false;
  }

  error fail(std::string_view why) const {
    return error::transport(opWord(req_.method) + " \"" + shown(here()) +
                            "\": " + std::string(why));
  }
  // The hop's URL, checked when it was taken; kept as text, a quarter of a parsed URL's size, and
  // only once a redirect leaves the request's own.
  const std::string& hereText() const { return current_.empty() ? req_.url : current_; }
  urls::url_view here() const { return *urls::parse_absolute_uri(hereText()); }
  // The origin of the request's own URL, the one credentials go to.
  origin home() const { return originOf(*urls::parse_absolute_uri(req_.url)); }
  // The hop's method: the request's, or GET once a redirect turned it into one.
  std::string method() const {
    return asGet_ || req_.method.empty() ? std::string("GET") : req_.method;
  }
  curlLoop* multiFor(const urls::url_view& u) const {
    return u.scheme_id() == urls::scheme::https ? pair_->tls.get() : pair_->plain.get();
  }

  const httpSettings& cfg_;
  httpRequest& req_;
  const perLoop* pair_ = nullptr;
  curlLoop* l_ = nullptr;
  // Calls wait by the thousand in the frame holding this: the hop's URL and method are kept apart
  // from the request's only once a redirect changes them.
  std::string current_;
  bool asGet_ = false;
  std::chrono::steady_clock::time_point deadline_;
  int redirects_ = 0;
  int resends_ = 0;
  std::optional<transfer> t_;
  ending out_;
};

callRun::ending callRun::checked(requestContext& ctx, const std::string& unavailable,
                                 const perLoop* pair) {
  auto first = urls::parse_absolute_uri(req_.url);
  if (!first) return error::transport("parse \"" + req_.url + "\": " + first.error().message());
  if (!isHttpURL(*first)) {
    return error::transport(
        "parse \"" + req_.url + "\": " +
        (first->scheme_id() == urls::scheme::http || first->scheme_id() == urls::scheme::https
             ? std::string("missing host")
             : "unsupported protocol scheme \"" + std::string(first->scheme()) + "\""));
  }
  for (const auto* list : {&req_.headers, &req_.credentialHeaders}) {
    for (const auto& h : *list) {
      if (!clean(h)) return fail("invalid header field \"" + h.name + "\"");
    }
  }

  if (!unavailable.empty()) return fail(unavailable);
  pair_ = pair;
  if (!pair_) return fail("event loop not registered with the http client");
  l_ = multiFor(*first);
  if (ctx.cancelled()) return fail("context canceled");

  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + cfg_.timeout;
  if (req_.notAfter != std::chrono::steady_clock::time_point{}) {
    deadline_ = std::min(deadline_, req_.notAfter);
  }
  t_.emplace(*l_, cfg_.maxBody, now);
  return std::nullopt;
}

callRun::ending callRun::started(requestContext& ctx) {
  transfer& t = *t_;
  if (const auto now = std::chrono::steady_clock::now(); deadline_ <= now) {
    return fail(waitedText(
        "timeout", std::chrono::duration_cast<std::chrono::milliseconds>(now - t.startedAt()), {}));
  }
  const urls::url_view url = here();
  if (curlLoop* want = multiFor(url); want != l_) {
    l_ = want;
    t.moveTo(*l_);
  }
  if (t.hop.bodyDropped) req_.body = req_.remakeBody();
  const std::string method = this->method();
  const bool sendsBody = !(method == "GET" && req_.body.empty()) && method != "HEAD";
  if (!t.setHeaders(req_, originOf(url) == home(), sendsBody)) {
    return fail("out of memory");
  }
  if (!t.haveEasy()) return fail("out of memory");
  const std::string proxy = cfg_.proxy.proxyFor(url.buffer());
  l_->letGoOfBody(t);
  curlclient::originQueue* queue = nullptr;
  if (l_->perOrigin()) {
    const origin o = originOf(url);
    queue = l_->queueFor(o.scheme + "://" + o.host + ":" + std::to_string(o.port) + " " + proxy);
  }
  t.hop = transfer::hopState{.upload = &req_.body,
                             .remake = req_.remakeBody ? &req_.remakeBody : nullptr,
                             .deadline = deadline_,
                             .queue = queue};
  l_->setHopOptions(t, hereText().c_str(), proxy, method, req_.body, sendsBody);
  l_->start(&t);
  t.watchBy(ctx);
  return std::nullopt;
}

callRun::ending callRun::ended(requestContext& ctx) {
  transfer& t = *t_;
  t.unwatch();
  if (t.orphaned()) return fail("http client shut down");  // resumed after the client's end
  if (diedUnanswered(t) && resends_ < maxUnansweredResends &&
      std::chrono::steady_clock::now() < deadline_ && !ctx.cancelled()) {
    ++resends_;
    return std::nullopt;
  }
  if (const std::string why = hopError(t, l_->budget().limit()); !why.empty()) return fail(why);

  long status = 0;
  curl().easy_getinfo(t.easy(), CURLINFO_RESPONSE_CODE, &status);
  curl_header* loc = nullptr;
  const std::string_view location =
      curl().easy_header(t.easy(), "Location", 0, CURLH_HEADER, -1, &loc) == CURLHE_OK && loc->value
          ? std::string_view(loc->value)
          : std::string_view();
  redirectStep step =
      nextHop(here(), static_cast<int>(status), location, method(), redirects_, cfg_.maxRedirects);
  if (step.what == redirectStep::outcome::done) {
    curl_off_t retryAfter = 0;
    curl().easy_getinfo(t.easy(), CURLINFO_RETRY_AFTER, &retryAfter);
    // The body's bytes stay taken from the budget until the call's coroutine ends, after what
    // reads the reply (sendAndRead's reader) is through with it.
    return httpReply{static_cast<int>(status), t.takeBody(), retryAfter};
  }
  if (step.what == redirectStep::outcome::fail) return fail(step.error);
  ++redirects_;
  current_ = std::string(step.next.buffer());
  asGet_ = step.method == "GET";
  if (step.dropBody) {
    req_.body.clear();
    req_.remakeBody = {};
    t.hop.bodyDropped = false;  // the next hop sends no body, and makes none
    dropHeader(req_.headers, "Content-Type");
    dropHeader(req_.credentialHeaders, "Content-Type");
  }
  if (ctx.cancelled()) return fail("context canceled");
  return std::nullopt;
}

}  // namespace

namespace {

// The one loop over a call's hops, for send and sendAndRead, in a coroutine that is the call's
// only frame (docs/design.md, "Coroutine frames"). The ending's begin runs as the call starts and
// its end makes the coroutine's value of the run.
template <class Ending>
asio::awaitable<decltype(std::declval<Ending&>().end(std::declval<callRun&>()))> runHops(
    const httpSettings& cfg, const std::string& unavailable, const perLoop* pair,
    requestContext& ctx, httpRequest req, Ending ending) {
  ending.begin();
  callRun run(cfg, req);
  if (run.begin(ctx, unavailable, pair)) {
    while (run.startHop(ctx)) {
      co_await run.hop().wait();
      if (!run.endHop(ctx)) break;
    }
  }
  co_return ending.end(run);
}

// send's ending: the reply itself.
struct replyEnding {
  void begin() {}
  result<httpReply> end(callRun& run) { return run.outcome(); }
};

// sendAndRead's ending: what the reader makes of the outcome.
struct readerEnding {
  std::unique_ptr<replyReader> reader;
  void begin() { reader->begin(); }
  result<std::string> end(callRun& run) {
    if (run.overBudget()) reader->overBudget();
    return reader->read(run.outcome());
  }
};

}  // namespace

asio::awaitable<result<httpReply>> httpClient::send(requestContext& ctx, httpRequest req) {
  return runHops(impl_->settings, impl_->unavailable, impl_->find(ctx.loop()), ctx, std::move(req),
                 replyEnding{});
}

asio::awaitable<result<std::string>> httpClient::sendAndRead(requestContext& ctx, httpRequest req,
                                                             std::unique_ptr<replyReader> reader) {
  return runHops(impl_->settings, impl_->unavailable, impl_->find(ctx.loop()), ctx, std::move(req),
                 readerEnding{std::move(reader)});
}

}  // namespace zedored

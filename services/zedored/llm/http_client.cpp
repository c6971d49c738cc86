#include "llm/http_client.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "llm/curl_loop.hpp"
#include "llm/redirect.hpp"
#include "llm/wait_report.hpp"

namespace zedored {

namespace asio = boost::asio;
namespace urls = boost::urls;
using curlclient::curl;
using curlclient::loopState;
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
  return (t.code == CURLE_SEND_ERROR || t.code == CURLE_RECV_ERROR) && !t.headersDone &&
         !t.cancelled && std::string_view(t.errbuf).starts_with("Connection died");
}

// Why a finished hop failed, as the error text ends; empty when it did not.
std::string hopError(const transfer& t) {
  if (t.cancelled) return "context canceled";
  CURLcode code = t.code;
  if (code == CURLE_WRITE_ERROR && t.capped) code = CURLE_OK;
  // curl's limit on one response header line (100 KiB) shows up as running out of memory.
  if (code == CURLE_OUT_OF_MEMORY && !t.headersDone) return "server response header too large";
  if (code != CURLE_OK) return t.errbuf[0] ? t.errbuf : curl().easy_strerror(code);
  return "";
}

}  // namespace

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
  return s;
}

struct httpClient::impl {
  httpSettings settings;
  std::string unavailable;  // why libcurl could not be loaded or set up; no loops then
  // Per loop, one multi for HTTPS and one for plain HTTP: the HTTPS one bounds connections
  // per host, which would throttle plain HTTP/1.1, where every call needs its own.
  struct perLoop {
    asio::io_context* ctx;
    std::unique_ptr<loopState> tls;
    std::unique_ptr<loopState> plain;
  };
  std::vector<perLoop> loops;

  const perLoop* find(asio::io_context& l) const {
    for (const auto& p : loops) {
      if (p.ctx == &l) return &p;
    }
    return nullptr;
  }
};

httpClient::httpClient(std::vector<asio::io_context*> loops, httpSettings settings)
    : impl_(std::make_unique<impl>()) {
  impl_->settings = std::move(settings);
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
    auto tls = loopState::open(*l, impl_->settings, true);
    auto plain = loopState::open(*l, impl_->settings, false);
    // As with libcurl missing: every call fails with the reason, and its plan is the fallback.
    if (!tls.ok() || !plain.ok()) {
      impl_->unavailable = (tls.ok() ? plain : tls).err().text();
      return;
    }
    impl_->loops.push_back({l, std::move(*tls), std::move(*plain)});
  }
}

httpClient::~httpClient() = default;

asio::awaitable<result<httpReply>> httpClient::send(requestContext& ctx, httpRequest req) {
  const httpSettings& cfg = impl_->settings;
  const std::string op = opWord(req.method);

  auto first = urls::parse_absolute_uri(req.url);
  if (!first) co_return error::transport("parse \"" + req.url + "\": " + first.error().message());
  if (!isHttpURL(*first)) {
    co_return error::transport(
        "parse \"" + req.url + "\": " +
        (first->scheme_id() == urls::scheme::http || first->scheme_id() == urls::scheme::https
             ? std::string("missing host")
             : "unsupported protocol scheme \"" + std::string(first->scheme()) + "\""));
  }
  urls::url current(*first);
  auto fail = [&](std::string_view why) {
    return error::transport(op + " \"" + shown(current) + "\": " + std::string(why));
  };
  for (const auto* list : {&req.headers, &req.credentialHeaders}) {
    for (const auto& h : *list) {
      if (!clean(h)) co_return fail("invalid header field \"" + h.name + "\"");
    }
  }

  if (!impl_->unavailable.empty()) co_return fail(impl_->unavailable);
  const impl::perLoop* pair = impl_->find(ctx.loop());
  if (!pair) co_return fail("event loop not registered with the http client");
  auto multiFor = [&](const urls::url& u) {
    return u.scheme_id() == urls::scheme::https ? pair->tls.get() : pair->plain.get();
  };
  loopState* l = multiFor(current);
  if (ctx.cancelled()) co_return fail("context canceled");

  const origin home = originOf(current);
  const auto deadline = std::chrono::steady_clock::now() + cfg.timeout;
  std::string method = req.method.empty() ? "GET" : req.method;
  transfer t(*l);
  t.cap = cfg.maxBody;
  t.startedAt = deadline - cfg.timeout;

  int resends = 0;
  for (int redirects = 0;;) {
    if (const auto now = std::chrono::steady_clock::now(); deadline <= now) {
      co_return fail(waitedText(
          "timeout", std::chrono::duration_cast<std::chrono::milliseconds>(now - t.startedAt), {}));
    }
    if (loopState* want = multiFor(current); want != l) {
      l = want;
      t.moveTo(*l);
    }
    if (t.bodyDropped) {
      req.body = req.remakeBody();
      t.bodyDropped = false;
    }
    const bool sendsBody = !(method == "GET" && req.body.empty()) && method != "HEAD";
    curl().slist_free_all(std::exchange(t.headers, nullptr));
    if (!curlclient::buildHeaderList(t.headers, req, originOf(current) == home, sendsBody)) {
      co_return fail("out of memory");
    }
    if (!t.easy) t.easy = l->takeEasy();
    if (!t.easy) co_return fail("out of memory");
    const std::string proxy = cfg.proxy.proxyFor(current.buffer());
    t.body.clear();
    t.errbuf[0] = '\0';
    t.done = false;
    t.sent = false;
    t.localPort = 0;
    t.capped = false;
    t.headersDone = false;
    t.upload = &req.body;
    t.uploaded = 0;
    t.remake = req.remakeBody ? &req.remakeBody : nullptr;
    t.deadline = deadline;
    t.gate = nullptr;
    if (l->gated) {
      const origin o = originOf(current);
      t.gate = l->gateFor(o.scheme + "://" + o.host + ":" + std::to_string(o.port) + " " + proxy);
    }
    curlclient::setHopOptions(t, *l, cfg, current.c_str(), proxy, method, req.body, sendsBody);
    l->start(&t);
    ctx.setOnCancel([&t] { t.cancel(); });
    t.watched = &ctx;
    co_await t.wait();
    if (requestContext* w = std::exchange(t.watched, nullptr)) w->clearOnCancel();
    if (!t.loop) co_return fail("http client shut down");  // resumed after the client's end
    if (diedUnanswered(t) && resends < maxUnansweredResends &&
        std::chrono::steady_clock::now() < deadline && !ctx.cancelled()) {
      ++resends;
      continue;
    }
    if (const std::string why = hopError(t); !why.empty()) co_return fail(why);

    long status = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_header* loc = nullptr;
    const std::string_view location =
        curl().easy_header(t.easy, "Location", 0, CURLH_HEADER, -1, &loc) == CURLHE_OK && loc->value
            ? std::string_view(loc->value)
            : std::string_view();
    redirectStep step =
        nextHop(current, static_cast<int>(status), location, method, redirects, cfg.maxRedirects);
    if (step.what == redirectStep::outcome::done) {
      curl_off_t retryAfter = 0;
      curl().easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &retryAfter);
      co_return httpReply{static_cast<int>(status), std::move(t.body), retryAfter};
    }
    if (step.what == redirectStep::outcome::fail) co_return fail(step.error);
    ++redirects;
    current = std::move(step.next);
    method = std::move(step.method);
    if (step.dropBody) {
      req.body.clear();
      req.remakeBody = nullptr;
      t.bodyDropped = false;
      dropHeader(req.headers, "Content-Type");
      dropHeader(req.credentialHeaders, "Content-Type");
    }
    if (ctx.cancelled()) co_return fail("context canceled");
  }
}

}  // namespace zedored

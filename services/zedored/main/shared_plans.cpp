/*
 * Lets requests reuse plans and answers through a shared store, and makes identical misses on one
 * loop wait for a single plan. Every store exchange passes through sharedPlans::call, which uses
 * the client and series of the request's own loop. A cached plan goes from planKey to lookup;
 * after a miss the first request of joinFlight plans and must land, while the others await its
 * body. A keyed request goes through begin and, when that recorded it, through finish. Text read
 * back has to pass validCachedBody or decodeRecord first, and an entry that fails is deleted.
 */
#include "main/shared_plans.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdio>

#include "base/texts.hpp"
#include "json/reader.hpp"
#include "main/replies.hpp"
#include "plan/planner.hpp"
#include "plan/prompts.hpp"
#include "llm/dialect.hpp"
#include "llm/second_model.hpp"
#include "store/digest.hpp"

namespace zedored {

namespace asio = boost::asio;

// Bounds are inclusive and each sample lands in one bucket, not in all the larger ones too: 300
// microseconds is 0.0003 s, above 0.00025 but not above 0.0005, so index 2 is counted. Past 0.1 s
// the index reaches the extra last slot.
void storeSeries::observe(std::chrono::microseconds d) {
  const double s = static_cast<double>(d.count()) / 1e6;
  std::size_t i = 0;
  while (i < storeLatencyBounds.size() && s > storeLatencyBounds[i]) ++i;
  latency[i].add();
  // A negative duration adds 0 here, since the cast would otherwise turn it into a huge unsigned
  // number.
  latencySumMicros.add(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
}

namespace {

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The key of an Idempotency-Key field: a Structured Fields string ("…"), or the bare value
// many clients send; nullopt when it is neither.
std::optional<std::string> keyOf(std::string_view v) {
  v = trimmed(v);
  // A bare value is returned as it stands, an empty one included; usableKey() refuses the empty
  // one later.
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\') {
      // Inside quotes a backslash may stand only before a quote or another backslash. The
      // increment on the next line steps over the escaped character, so an escaped quote does not
      // end the string.
      if (i + 1 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
      out.push_back(v[++i]);
    } else if (c == '"') {
      if (i + 1 != v.size()) return std::nullopt;  // parameters or text after the string
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // unclosed
}

// Accepts 1 to 255 visible ASCII characters, without spaces. Bytes from 0x80 up are refused
// whether char is signed (they are negative, below 0x21) or unsigned (above 0x7e).
bool usableKey(std::string_view k) {
  if (k.empty() || k.size() > 255) return false;
  for (const char c : k) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

storeDirectives directivesOf(const request& req) {
  storeDirectives d;
  std::string_view rest = req.cacheControl;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = trimmed(rest.substr(0, comma));
    // Cutting at the equals sign drops a directive's argument, so the names are compared alone.
    // "max-age=0, No-Cache" sets only noCache, as the comparison ignores case.
    item = trimmed(item.substr(0, item.find('=')));
    if (boost::beast::iequals(item, "no-cache")) d.noCache = true;
    if (boost::beast::iequals(item, "no-store")) d.noStore = true;
    // Without this break the loop would not end: npos + 1 wraps to 0, and nothing would be removed
    // from rest.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (req.idempotencyKeyFields > 0) {
    d.hasKey = true;
    auto k = keyOf(req.idempotencyKey);
    // Two or more fields make the key bad even when their values agree. A bad key leaves d.key
    // empty while hasKey stays true, so test badKey before using key.
    d.badKey = req.idempotencyKeyFields > 1 || !k || !usableKey(*k);
    if (k && !d.badKey) d.key = std::move(*k);
  }
  return d;
}

namespace {

struct storedAtomize {
  std::string Model;
  std::string Notes;
  // Optional, so that a body without the field can be told from one holding an empty list;
  // validCachedBody() refuses both.
  std::optional<std::vector<subTask>> Tasks;
};
struct storedExtend {
  std::string Model;
  std::string Notes;
  std::optional<subTask> Task;
};

}  // namespace

template <>
struct jsonFields<storedAtomize> {
  static constexpr std::tuple list{
      jsonField("model", &storedAtomize::Model),
      jsonField("notes", &storedAtomize::Notes),
      jsonField("tasks", &storedAtomize::Tasks),
  };
};
template <>
struct jsonFields<storedExtend> {
  static constexpr std::tuple list{
      jsonField("model", &storedExtend::Model),
      jsonField("notes", &storedExtend::Notes),
      jsonField("task", &storedExtend::Task),
  };
};

bool validCachedBody(planEndpoint which, std::string_view body) {
  // These cheap tests come before the parse, so text over the limit is never parsed.
  if (body.size() > storedReplyLimit || body.size() < 2 || body.back() != '\n') return false;
  reply w;
  if (which == planEndpoint::atomize) {
    storedAtomize s;
    if (!readWholeJSON(body, s).ok() || s.Model.empty() || !s.Tasks || s.Tasks->empty()) {
      return false;
    }
    // The reply is written only to compare its body below; the status given here plays no part in
    // the result.
    writeJSON(w, 200, atomizeReply{s.Model, s.Notes, *s.Tasks});
  } else {
    storedExtend s;
    if (!readWholeJSON(body, s).ok() || s.Model.empty() || !s.Task) return false;
    writeJSON(w, 200, extendReply{s.Model, s.Notes, *s.Task});
  }
  // What it holds, written as the service writes it, is the same bytes: nothing added, dropped,
  // reordered or spelled otherwise.
  return (w.pieces.empty() ? w.body : wholeBody(w)) == body;
}

namespace {

// Marks the record layout. decodeRecord() refuses text that starts otherwise, and begin() then
// deletes it, so a changed layout needs a changed head.
constexpr std::string_view recordHead = "zi1\n";
// The headers a replay repeats; names from this table, since a reply's names are literals.
constexpr std::string_view replayedHeaders[] = {"Cache-Status", "Retry-After", "Zedored-Plan"};
// Writer and reader share this cap: encodeRecord() stops keeping headers at 8, and decodeRecord()
// refuses a count above it.
constexpr std::size_t maxRecordedHeaders = 8;

// Moves rest past the line feed and gives the line without it. When no line feed is left it
// returns false and changes neither argument.
bool takeLine(std::string_view& rest, std::string_view& line) {
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

// The whole text must be the number: "200x" fails because parsing stops before the end, and a
// value too large for N fails through ec.
template <class N>
bool number(std::string_view s, N& n) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Matches the 64 lower-case digits of a SHA-256 in hex, the form fingerprint() gives; upper case
// is refused.
bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The layout is line by line: head, state, fingerprint, then for a finished record the status, the
// header count, and a name line and a value line per header. The body comes last and runs to the
// end, so it may hold line feeds without escaping or a length.
std::string encodeRecord(const idempotencyRecord& r) {
  std::string out(recordHead);
  out.append(r.done ? "done\n" : "pending\n");
  out.append(r.fingerprint).push_back('\n');
  if (!r.done) return out;
  out.append(std::to_string(r.status)).push_back('\n');
  // The headers are gathered before any is written because their count precedes them. The pointers
  // refer to r.headers, which does not change meanwhile.
  std::vector<const std::pair<std::string_view, std::string>*> kept;
  for (const auto& h : r.headers) {
    for (const std::string_view name : replayedHeaders) {
      // A value with a line feed would shift all the lines after it when read back, so that header
      // is left out.
      if (h.first == name && h.second.find('\n') == std::string::npos &&
          kept.size() < maxRecordedHeaders) {
        kept.push_back(&h);
      }
    }
  }
  out.append(std::to_string(kept.size())).push_back('\n');
  for (const auto* h : kept) {
    out.append(h->first).push_back('\n');
    out.append(h->second).push_back('\n');
  }
  out.append(r.body);
  return out;
}

std::optional<idempotencyRecord> decodeRecord(std::string_view text) {
  // The 4096 bytes over the body's limit leave room for the lines before it.
  if (!text.starts_with(recordHead) || text.size() > storedReplyLimit + 4096) return std::nullopt;
  std::string_view rest = text.substr(recordHead.size());
  std::string_view state;
  std::string_view fp;
  if (!takeLine(rest, state) || !takeLine(rest, fp) || !hexDigest(fp)) return std::nullopt;
  idempotencyRecord r;
  r.fingerprint.assign(fp);
  if (state == "pending") {
    // A pending record ends right after its fingerprint; anything more means the text is not one
    // of these records.
    if (!rest.empty()) return std::nullopt;
    return r;
  }
  if (state != "done") return std::nullopt;
  r.done = true;
  std::string_view line;
  std::size_t headers = 0;
  if (!takeLine(rest, line) || !number(line, r.status) || r.status < 200 || r.status > 599) {
    return std::nullopt;
  }
  if (!takeLine(rest, line) || !number(line, headers) || headers > maxRecordedHeaders) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < headers; ++i) {
    std::string_view name;
    std::string_view value;
    if (!takeLine(rest, name) || !takeLine(rest, value)) return std::nullopt;
    // Header names are kept as views, so the record must point at the static table. A view of name
    // would dangle once the store's reply is gone.
    std::string_view known;
    for (const std::string_view n : replayedHeaders) {
      if (n == name) known = n;
    }
    if (known.empty()) return std::nullopt;
    for (const char c : value) {
      // The cast keeps bytes from 0x80 up out of this test; as negative signed chars they would
      // count as controls.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    }
    r.headers.emplace_back(known, std::string(value));
  }
  r.body.assign(rest);
  return r;
}

// A timer that never expires serves as a signal: waiters sleep on it until land() cancels it. The
// flight is shared, so it outlives its entry in the table for as long as someone waits.
struct sharedPlans::flight {
  explicit flight(asio::io_context& io) : signal(io) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer signal;  // cancelled once the plan is made
  bool landed = false;
  std::optional<std::string> body;
};

struct sharedPlans::perLoop {
  perLoop(asio::io_context& io, const storeSettings& s, storeHealth& h) : client(io, s, h) {}
  storeClient client;
  storeSeries series;
  // An entry stays from the first request's joinFlight() to its land().
  std::map<std::string, std::shared_ptr<flight>, std::less<>> flights;
};

namespace {

// A request cut off in progress must not hold its key for a day: its record lasts as long as a
// request can, two model calls and their margin.
std::chrono::milliseconds pendingLifetime(const config& cfg) {
  // With a provider timeout of 60 s this gives 2 * 60 + 30 = 150 s, or idempotencyTTL if that is
  // shorter.
  return std::min(cfg.idempotencyTTL, 2 * cfg.providerTimeout + std::chrono::milliseconds(30000));
}

void sayOnStderr(std::string_view line) {
  std::fprintf(stderr, "zedored: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

sharedPlans::sharedPlans(const config& cfg, storeSettings settings,
                         std::span<asio::io_context* const> loops, bool modelConfigured)
    : cfg_(cfg),
      settings_(std::move(settings)),
      health_(sayOnStderr),
      modelConfigured_(modelConfigured),
      scope_(cfg.token.empty() ? std::string() : sha256Hex(cfg.token)),
      pendingTTL_(pendingLifetime(cfg)) {
  // The argument settings has been moved from by now, so the clients are built from settings_. The
  // order of loops matters: loopOf() finds an entry by the request's loopIndex.
  for (asio::io_context* io : loops) {
    loops_.push_back(std::make_unique<perLoop>(*io, settings_, health_));
  }
}

// Defined here because perLoop is complete only in this file. loops_ is declared last and so is
// destroyed first, before the settings_ and health_ its clients were built with.
sharedPlans::~sharedPlans() = default;

// The index is not checked: i must be below loops().
const storeSeries& sharedPlans::series(std::size_t i) const { return loops_[i]->series; }

void sharedPlans::start() {
  for (auto& l : loops_) l->client.start();
}

// Returns nullptr for a loop index outside the table. Then counts are dropped, call() gives an
// error, joinFlight() treats the request as the first and land() does nothing.
sharedPlans::perLoop* sharedPlans::loopOf(const requestContext& ctx) const {
  return ctx.loopIndex < loops_.size() ? loops_[ctx.loopIndex].get() : nullptr;
}

void sharedPlans::count(const requestContext& ctx, cacheResult r) const {
  if (perLoop* l = loopOf(ctx)) l->series.count(r);
}

void sharedPlans::count(const requestContext& ctx, idempotencyResult r) const {
  if (perLoop* l = loopOf(ctx)) l->series.count(r);
}

// Hashes the finished prompts rather than the ticket, so tickets that yield the same prompts share
// an entry. Any new setting that alters what the model is asked or which model answers must be
// added here, or old plans would be served for it.
std::string sharedPlans::planKey(planEndpoint which, const derodizEequest& ticket) const {
  sha256 h;
  h.part("zedored plan").part(promptTextsVersion);
  const bool split = which == planEndpoint::atomize;
  const promptPair p = split ? atomizePrompts(ticket) : extendPrompts(ticket);
  h.part(split ? "atomize" : "extend").part(p.system).part(p.user);
  h.part(cfg_.model).part(chooseDialect(cfg_.apiStyle).name).part(cfg_.baseURL);
  // A second model's plan is kept like the first's, so the key names it too: changing either
  // model starts afresh.
  if (const auto second = secondModelInUse(cfg_)) {
    h.part("second").part(second->model);
    h.part(chooseDialect(second->apiStyle).name).part(second->baseURL);
  }
  // Structured output changes what the model is asked for, beside the prompts.
  h.part(cfg_.structuredOutput ? "structured" : "text");
  return "zedored:plan:" + h.hex();
}

// Sends one or more commands in a single exchange; count must equal the number appended, since
// callers index the replies by position. The time is observed for failed calls as well.
asio::awaitable<result<std::vector<storeReply>>> sharedPlans::call(requestContext& ctx,
                                                                   std::string commands,
                                                                   std::size_t count) const {
  perLoop* l = loopOf(ctx);
  if (l == nullptr) co_return error::transport("store: no loop of the service");
  const auto started = std::chrono::steady_clock::now();
  auto r = co_await l->client.call(std::move(commands), count);
  l->series.observe(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started));
  co_return r;
}

asio::awaitable<result<std::optional<cachedPlan>>> sharedPlans::lookup(
    requestContext& ctx, planEndpoint which, const std::string& key) const {
  std::string commands;
  appendCommand(commands, {"GET", key});
  // Asked together with the value, so a hit needs no second exchange to learn its time left.
  appendCommand(commands, {"PTTL", key});
  auto r = co_await call(ctx, std::move(commands), 2);
  // An error means that the store could not answer, whereas a miss is a successful result holding
  // nullopt.
  if (!r.ok() || (*r)[0].kind == storeReply::type::error) {
    count(ctx, cacheResult::error);
    co_return r.ok() ? error::transport("store: " + (*r)[0].text) : r.err();
  }
  storeReply& value = (*r)[0];
  if (value.kind == storeReply::type::nil) {
    count(ctx, cacheResult::miss);
    co_return std::optional<cachedPlan>();
  }
  if (value.kind != storeReply::type::text || !validCachedBody(which, value.text)) {
    // Not what this service stores: a miss, and gone for the next request.
    count(ctx, cacheResult::miss);
    std::string del;
    appendCommand(del, {"DEL", key});
    (void)co_await call(ctx, std::move(del), 1);
    co_return std::optional<cachedPlan>();
  }
  count(ctx, cacheResult::hit);
  cachedPlan hit{std::move(value.text), -1};
  // PTTL answers in milliseconds, so 5900 becomes 5 seconds. A negative answer (no expiry, or no
  // such key) or an error leaves -1, and the body still counts as a hit.
  if ((*r)[1].kind == storeReply::type::integer && (*r)[1].integer >= 0) {
    hit.ttlSeconds = (*r)[1].integer / 1000;
  }
  co_return std::optional<cachedPlan>(std::move(hit));
}

asio::awaitable<bool> sharedPlans::store(requestContext& ctx, const std::string& key,
                                         std::string_view body) const {
  std::string commands;
  appendCommand(commands, {"SET", key, body, "PX", std::to_string(cfg_.cacheTTL.count())});
  auto r = co_await call(ctx, std::move(commands), 1);
  const bool ok = r.ok() && (*r)[0].isOK();
  count(ctx, ok ? cacheResult::stored : cacheResult::error);
  co_return ok;
}

// With scope_ in the hash, the same client key under another bearer token names another record,
// and neither the token nor the client's key appears in the store key.
std::string sharedPlans::idempotencyKey(std::string_view key) const {
  return "zedored:idempotency:" + sha256().part(scope_).part(key).hex();
}

// Reusing a key with another method, target or body changes this hash, which begin() answers with
// 422.
std::string sharedPlans::fingerprint(const request& req, std::string_view body) {
  return sha256().part(req.method).part(req.target).part(body).hex();
}

asio::awaitable<sharedPlans::begun> sharedPlans::begin(requestContext& ctx, const std::string& key,
                                                       const std::string& fp) const {
  idempotencyRecord pending;
  pending.fingerprint = fp;
  std::string commands;
  // NX writes only when the key is absent, so of several simultaneous requests one gets OK and
  // goes on. The GET in the same exchange gives the others the record that stopped them.
  appendCommand(commands, {"SET", key, encodeRecord(pending), "NX", "PX",
                           std::to_string(pendingTTL_.count())});
  appendCommand(commands, {"GET", key});
  auto r = co_await call(ctx, std::move(commands), 2);
  begun out;
  if (!r.ok()) co_return out;  // not recorded: answered as without a key
  if ((*r)[0].isOK()) {
    out.recorded = true;
    count(ctx, idempotencyResult::recorded);
    co_return out;
  }
  const storeReply& held = (*r)[1];
  if (held.kind != storeReply::type::text) co_return out;  // gone meanwhile, or a store error
  const std::optional<idempotencyRecord> rec = decodeRecord(held.text);
  // An unreadable record is removed, and this request goes on unrecorded; the next one with the
  // key can record itself.
  if (!rec) {
    std::string del;
    appendCommand(del, {"DEL", key});
    (void)co_await call(ctx, std::move(del), 1);
    co_return out;
  }
  reply w;
  // Compared before the state, so a different request under the same key gets 422 even while the
  // first is still in progress.
  if (rec->fingerprint != fp) {
    count(ctx, idempotencyResult::mismatch);
    writeErr(w, 422, texts::idempotencyMismatchCode, texts::idempotencyMismatchMessage);
  } else if (!rec->done) {
    count(ctx, idempotencyResult::conflict);
    writeErr(w, 409, texts::idempotencyInProgressCode, texts::idempotencyInProgressMessage);
    w.headers.emplace_back("Retry-After", "1");
  } else {
    count(ctx, idempotencyResult::replayed);
    w.status = rec->status;
    // The record holds no content type, so a replay sets it here.
    w.contentType = "application/json";
    w.headers = rec->headers;
    w.body = rec->body;
  }
  out.answer = std::move(w);
  co_return out;
}

asio::awaitable<void> sharedPlans::finish(requestContext& ctx, const std::string& key,
                                          const std::string& fp, const reply& w) const {
  std::string commands;
  // A reply the service would give again to the same request is kept: plans, fallback plans
  // included, and the refusals of the ticket. One cut short or a failure of the service's own
  // is not, so that a retry is planned afresh.
  const bool keep = !ctx.cancelled() && (w.status == 200 || w.status == 400);
  if (keep) {
    idempotencyRecord done;
    done.done = true;
    done.fingerprint = fp;
    done.status = w.status;
    done.headers = w.headers;
    done.body = w.pieces.empty() ? w.body : wholeBody(w);
    // Without NX this replaces the pending record, and its short lifetime gives way to the full
    // idempotencyTTL.
    appendCommand(commands, {"SET", key, encodeRecord(done), "PX",
                             std::to_string(cfg_.idempotencyTTL.count())});
  } else {
    // Dropping the record lets a retry start at once instead of getting 409 until pendingTTL_ runs
    // out.
    appendCommand(commands, {"DEL", key});
  }
  (void)co_await call(ctx, std::move(commands), 1);
}

// The search and the insert have no suspension between them, so on the loop's one thread two
// requests cannot both be first. A first request must call land() on every path, failures
// included, or the others wait without end.
std::shared_ptr<sharedPlans::flight> sharedPlans::joinFlight(requestContext& ctx,
                                                             const std::string& key) const {
  perLoop* l = loopOf(ctx);
  if (l == nullptr) return nullptr;
  auto it = l->flights.find(key);
  if (it != l->flights.end()) return it->second;
  l->flights.emplace(key, std::make_shared<flight>(ctx.loop()));
  return nullptr;
}

// Taking the pointer by value keeps the flight alive after land() erases it. The flag is tested
// before each wait, so a flight already landed returns at once, and as_tuple turns the
// cancellation into a value instead of an exception.
asio::awaitable<std::optional<std::string>> sharedPlans::await(std::shared_ptr<flight> f) {
  while (!f->landed) co_await f->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  // Copied, not moved, because several requests may be waiting for the same body.
  co_return f->body;
}

void sharedPlans::land(requestContext& ctx, const std::string& key,
                       std::optional<std::string> body) const {
  perLoop* l = loopOf(ctx);
  if (l == nullptr) return;
  auto it = l->flights.find(key);
  if (it == l->flights.end()) return;
  // This copy keeps the flight alive once the erase drops the table's own pointer. After the
  // erase, a new request for the key starts a flight of its own.
  const std::shared_ptr<flight> f = it->second;
  l->flights.erase(it);
  // Woken waiters read both fields, so they are set before the cancel.
  f->landed = true;
  f->body = std::move(body);
  f->signal.cancel();
}

}  // namespace zedored

/*
 * Turns environment variables into a validated config in one pass over a constant table. Each row
 * of that table binds a config field to a parser at compile time, and loadConfig picks the row's
 * text, from the variable, its alias or the default, and hands it to the row's apply function,
 * which parses it, checks its range and stores it. Defaults take the same route as given values,
 * so a bad default fails the load too. Parsers report what is wrong with a text, and assign adds
 * the variable's name. The table is constant, so a load shares no mutable state with another one.
 */
#include "base/config.hpp"

#include <charconv>
#include <concepts>
#include <cstdlib>
#include <type_traits>

#include "base/store_url.hpp"

namespace zedored {

// Reads the digits with from_chars and takes whatever follows them as the unit, which must match
// exactly. "10s" gives n = 10 and unit "s", so 10000 ms; "10", "1.5s" (unit ".5s"), " 10s" and
// "-5s" are all refused. "0s" is accepted here: a row that needs a positive wait says so through
// its range.
result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::uint64_t n = 0;
  const char* const end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  // from_chars leaves p inside the text on failure as well, at the start when there is no digit
  // and after the digits on overflow, so this view is valid before ec has been looked at.
  const std::string_view unit(p, static_cast<std::size_t>(end - p));
  constexpr std::uint64_t limit = 1'000'000'000'000;  // beyond any sensible wait, far from overflow
  if (ec == std::errc() && n <= limit && p != text.data()) {
    if (unit == "ms") return std::chrono::milliseconds(n);
    // The limit was tested before this multiplication: at most 10^12 * 1000 = 10^15, which is
    // below 2^50 and cannot wrap.
    if (unit == "s") return std::chrono::milliseconds(n * 1000);
  }
  return error::badRequest("invalid duration \"" + std::string(text) +
                           "\" (a whole number and ms or s)");
}

// Accepts what parseSize accepts, so zero is refused, but replaces its error: a message about a
// number of bytes would mislead for a count.
result<std::size_t> parseCount(std::string_view text) {
  auto n = parseSize(text);
  if (n.ok()) return n;
  return error::badRequest("invalid count \"" + std::string(text) + "\" (a positive whole number)");
}

result<std::size_t> parseOptionalCount(std::string_view text) {
  // "0" has to be caught here because parseCount refuses zero. It also lets a row write "0" as its
  // lower bound, since assign reads the bounds with the row's own parser.
  if (text.empty() || text == "0") return std::size_t{0};
  return parseCount(text);
}

// Zero stands for "not set", as planTimeoutOf reads it. A written "0s" would give the same zero,
// but the table's row has a minimum of 1ms, so assign refuses it and an empty text is the one way
// to get there.
result<std::chrono::milliseconds> parseOptionalDuration(std::string_view text) {
  if (text.empty()) return std::chrono::milliseconds(0);
  return parseDuration(text);
}

// With the default provider timeout of 110s and no plan timeout this gives 220s. The provider
// timeout may be at most 86400s, so the doubled value stays within 172800s, the maximum of the
// plan timeout's own row; keep the two in step when changing either range.
std::chrono::milliseconds planTimeoutOf(const config& cfg) {
  return cfg.planTimeout.count() > 0 ? cfg.planTimeout : 2 * cfg.providerTimeout;
}

result<std::size_t> parseSize(std::string_view text) {
  std::size_t n = 0;
  const char* const end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  // p == end refuses anything after the digits, such as "10k" or "10 ", and a number too large for
  // size_t shows up in ec. Zero is refused because the callers that allow it handle it before
  // coming here.
  if (ec == std::errc() && p == end && n > 0) return n;
  return error::badRequest("invalid size \"" + std::string(text) +
                           "\" (a positive number of bytes)");
}

// The match is exact and case-sensitive, so "ON" is an error. An empty text is one too; the switch
// rows avoid it by having "off" as their default.
result<bool> parseSwitch(std::string_view text) {
  if (text == "on" || text == "true" || text == "1") return true;
  if (text == "off" || text == "false" || text == "0") return false;
  return error::badRequest("invalid switch \"" + std::string(text) + "\" (on or off)");
}

result<std::vector<std::string>> parseOriginList(std::string_view text) {
  std::vector<std::string> out;
  const auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Blank text is an empty list, not a list of one empty item. This must be settled before the
  // loop, where an empty item is an error.
  if (trimmed(text).empty()) return out;
  for (;;) {
    const auto comma = text.find(',');
    // Without a further comma, comma is npos and substr takes the whole rest, so the last item
    // needs no separate branch.
    const std::string_view item = trimmed(text.substr(0, comma));
    // An origin has no path, no query and no user part: anything after the authority would never
    // match what a browser sends.
    const auto scheme = item.find("://");
    const bool origin = scheme != std::string_view::npos && scheme != 0 &&
                        item.size() > scheme + 3 &&
                        item.find_first_of("/?#@ \t", scheme + 3) == std::string_view::npos;
    if (item != "*" && !origin) {
      return error::badRequest("invalid origin \"" + std::string(item) +
                               "\" (scheme://host[:port] or *)");
    }
    std::string lowered(item);
    for (char& ch : lowered) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    out.push_back(std::move(lowered));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// Cannot fail; it exists so that text settings have a parser of the same shape as the others and
// can go through row and assign.
result<std::string> parseText(std::string_view text) { return std::string(text); }

// Empty: worked out at start (0 here); otherwise a positive count.
result<std::size_t> parseCountOrAuto(std::string_view text) {
  // Unlike parseOptionalCount, a written "0" goes on to parseCount and is refused, so the zero
  // that means "work it out" can come from an empty text alone.
  if (text.empty()) return std::size_t{0};
  return parseCount(text);
}

// The list is checked here and read again where the CORS policy is made.
result<std::string> parseOrigins(std::string_view text) {
  auto list = parseOriginList(text);
  if (!list.ok()) return list.err();
  return std::string(text);
}

// Empty: worked out at start (0 here); otherwise a positive number of bytes.
result<std::size_t> parseSizeOrAuto(std::string_view text) {
  if (text.empty()) return std::size_t{0};
  return parseSize(text);
}

result<std::string> parseBaseURL(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Checked whole at start, kept as written; its errors never quote it, since it may hold a password.
result<std::string> parseCacheURL(std::string_view text) {
  if (text.empty()) return std::string();
  auto parsed = parseStoreURL(text);
  if (!parsed.ok()) return parsed.err();
  return std::string(text);
}

// Instantiated once per field and parser, which makes it a plain function whose address fits in a
// configRow, while the field's type is still checked at compile time. The field is written last,
// so a failed parse or range check leaves it as it was.
template <auto Field, auto Parse>
result<void> assign(config& c, const configRow& r, std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.err().wrap(std::string(r.env) + ": ");
  using value = std::remove_cvref_t<decltype(*parsed)>;
  // Strings and switches satisfy this condition as well; they skip the check below because their
  // rows give no range. A range on a text row would compare alphabetically, where "10" comes
  // before "9".
  if constexpr (std::totally_ordered<value>) {
    // An empty value is the row's own "none" or "work it out" (an empty default), never a number
    // to bound.
    if (r.range.bounded() && !text.empty()) {
      // The bounds are the table's own: a test keeps them parsing.
      const auto lo = Parse(r.range.min);
      // Reading the bounds with the row's parser puts them in the value's own unit: "1ms" and
      // "86400s" become 1 and 86400000. A header timeout of "0s" parses to 0, falls below 1 and is
      // reported as out of range (1ms to 86400s).
      const auto hi = Parse(r.range.max);
      // Both bounds are inclusive, and the ok tests come first so that neither bound is read
      // unless both parsed. A bound that does not parse makes any non-empty value fail.
      if (!lo.ok() || !hi.ok() || *parsed < *lo || *hi < *parsed) {
        return error::badRequest(std::string(r.env) + ": \"" + std::string(text) +
                                 "\" is out of range (" + r.range.text() + ")");
      }
    }
  }
  c.*Field = std::move(parsed.value());
  return {};
}

// The value's type is taken from the parser's return type inside decltype, so the parser is not
// run here. The braces in the return follow the order of configRow's members; reordering that
// struct means changing them too.
template <auto Field, auto Parse>
constexpr configRow row(std::string_view env, std::string_view fallback, std::string_view doc,
                        configRange range = {}) {
  using value = std::remove_cvref_t<decltype(*Parse(std::string_view()))>;
  // What is neither a string nor a bool counts as numeric, here durations and sizes. A parser with
  // a new kind of result would be marked numeric as well unless it is excluded here.
  constexpr bool numeric = !std::is_same_v<value, std::string> && !std::is_same_v<value, bool>;
  return {env, {}, fallback, doc, range, numeric, &assign<Field, Parse>};
}

// A proxy variable: the upper-case name first, then the lower-case one; unset or empty in both
// means none.
template <auto Field>
constexpr configRow proxyRow(std::string_view env, std::string_view alias, std::string_view doc) {
  configRow r = row<Field, parseText>(env, "", doc);
  r.alias = alias;
  return r;
}

// Waits: at least a millisecond, so no deadline or sweep comes due at once and again; at most a
// day, beyond any sensible wait.
constexpr configRange waitRange{"1ms", "86400s"};

// Rows are applied in this order, so it also decides which error is reported when several
// variables are bad. A default must parse and lie within its row's range, or loading fails even
// with nothing set; an empty default skips the range check but still needs a parser that accepts
// empty text.
constexpr configRow rows[] = {
    row<&config::port, parseText>("PORT", "8090", "port, on all interfaces (IPv4 and IPv6)"),
    row<&config::token, parseText>(
        "ZEDORED_TOKEN", "", "bearer token for the planning endpoints; empty leaves them open"),
    row<&config::apiKey, parseText>("ANTHROPIC_API_KEY", "",
                                    "provider credential; empty means deterministic plans only"),
    row<&config::baseURL, parseBaseURL>(
        "ANTHROPIC_OPENAI_BASE_URL", "https://api.anthropic.com/v1",
        "base of both provider endpoints (trailing slashes dropped)"),
    row<&config::model, parseText>("ANTHROPIC_MODEL", "claude-sonnet-4-6",
                                   "model name sent and reported"),
    row<&config::apiStyle, parseText>("LLM_API_STYLE", "openai",
                                      "exactly `anthropic` selects the native messages dialect"),
    row<&config::headerTimeout, parseDuration>(
        "ZEDORED_HEADER_TIMEOUT", "10s",
        "a connection whose next request head is not complete this long after the server began "
        "waiting for it is closed",
        waitRange),
    row<&config::drainTimeout, parseDuration>(
        "ZEDORED_DRAIN_TIMEOUT", "10s",
        "on SIGINT or SIGTERM, how long running requests may still finish", waitRange),
    row<&config::providerTimeout, parseDuration>("ZEDORED_PROVIDER_TIMEOUT", "110s",
                                                 "bound on one provider call, redirects included",
                                                 waitRange),
    row<&config::bodyLimit, parseSize>(
        "ZEDORED_BODY_LIMIT", "4194304",
        "bytes of a request body the first JSON value must end within", {"1", "1073741824"}),
    // A head must hold at least a request line and a Host field.
    row<&config::headerLimit, parseSize>("ZEDORED_HEADER_LIMIT", "1048576",
                                         "bytes of a request head; more is answered with 431",
                                         {"256", "1073741824"}),
    row<&config::connectTimeout, parseDuration>("ZEDORED_PROVIDER_CONNECT_TIMEOUT", "30s",
                                                "bound on the TCP connect to the provider",
                                                waitRange),
    row<&config::tlsHandshakeTimeout, parseDuration>(
        "ZEDORED_PROVIDER_TLS_TIMEOUT", "10s",
        "bound on the TLS handshake with the provider, from the TCP connect on", waitRange),
    row<&config::caFile, parseText>("SSL_CERT_FILE", "",
                                    "PEM bundle of the roots trusted for the provider; empty: the "
                                    "system bundle"),
    row<&config::caDir, parseText>("SSL_CERT_DIR", "",
                                   "hashed directory of further trusted roots; empty: none"),
    row<&config::streamsPerConnection, parseCount>(
        "LLM_STREAMS_PER_CONNECTION", "100",
        "HTTP/2 calls put on one provider connection before another is opened; at most what the "
        "provider allows",
        {"1", "2147483647"}),
    row<&config::metricsPort, parseText>(
        "METRICS_PORT", "",
        "port of a second listener for GET /metrics and GET /readyz; empty: none"),
    row<&config::accessLog, parseSwitch>("ACCESS_LOG", "off",
                                         "`on` writes one `request` log line per request"),
    row<&config::logDetail, parseSwitch>(
        "LOG_DETAIL", "off",
        "`on` adds the `serving` and drain lines and the request id and model time on warnings"),
    row<&config::bodyTimeout, parseDuration>(
        "ZEDORED_BODY_TIMEOUT", "60s",
        "a request body not complete this long after its head is answered 400 and its connection "
        "closed; a body that stalls for ZEDORED_HEADER_TIMEOUT is cut sooner",
        waitRange),
    row<&config::maxInFlight, parseCountOrAuto>(
        "LLM_MAX_IN_FLIGHT", "",
        "provider calls in flight at once in the process; a planning request beyond them gets its "
        "deterministic plan at once; empty: as many as fit in half the cgroup memory limit, or "
        "20000 without one",
        {"1", "1000000"}),
    row<&config::replyBudget, parseSizeOrAuto>(
        "LLM_REPLY_BUDGET", "",
        "bytes of provider replies held at once in the process; a call whose reply would pass "
        "them fails as having no reply and gets its deterministic plan; empty: a quarter of the "
        "cgroup memory limit, or 256 MiB without one, and never less than one 10 MiB reply",
        {"1", "1099511627776"}),
    row<&config::breakerFailures, parseOptionalCount>(
        "LLM_BREAKER_FAILURES", "",
        "provider failures in a row (no reply, 429, 5xx) that open the circuit breaker; empty or "
        "0: no breaker",
        {"0", "4294967295"}),
    row<&config::breakerOpen, parseDuration>(
        "LLM_BREAKER_OPEN", "30s",
        "how long an open breaker answers with deterministic plans before one call probes the "
        "provider; a longer Retry-After extends it, to at most 5 minutes",
        waitRange),
    row<&config::loops, parseCountOrAuto>(
        "ZEDORED_LOOPS", "",
        "event loops (threads) serving requests; empty: one per CPU the process may use, the "
        "affinity mask capped by the cgroup CPU quota, rounded up",
        {"1", "1024"}),
    proxyRow<&config::httpsProxy>(
        "HTTPS_PROXY", "https_proxy",
        "proxy for provider calls to https URLs; without a scheme an HTTP proxy; empty: direct"),
    proxyRow<&config::httpProxy>(
        "HTTP_PROXY", "http_proxy",
        "proxy for provider calls to http URLs; without a scheme an HTTP proxy; empty: direct"),
    proxyRow<&config::noProxy>(
        "NO_PROXY", "no_proxy",
        "comma-separated hosts (with their subdomains), addresses and CIDR ranges, each with an "
        "optional port, or `*`, that provider calls reach directly; loopback and localhost always "
        "are"),
    row<&config::fallbackModel, parseText>(
        "LLM_FALLBACK_MODEL", "",
        "a second model, asked when the first one's call fails before the deterministic plan "
        "answers; empty: none"),
    row<&config::fallbackBaseURL, parseBaseURL>(
        "LLM_FALLBACK_BASE_URL", "",
        "base of the second model's provider endpoints (trailing slashes dropped); empty: "
        "ANTHROPIC_OPENAI_BASE_URL"),
    row<&config::fallbackApiKey, parseText>("LLM_FALLBACK_API_KEY", "",
                                            "the second model's credential; empty: "
                                            "ANTHROPIC_API_KEY"),
    row<&config::fallbackApiStyle, parseText>(
        "LLM_FALLBACK_API_STYLE", "",
        "the second model's dialect, as LLM_API_STYLE; empty: LLM_API_STYLE"),
    row<&config::planTimeout, parseOptionalDuration>(
        "ZEDORED_PLAN_TIMEOUT", "",
        "bound on all of one planning request's model calls together; the second model is not "
        "asked when less than 1s (or a tenth of the bound, when shorter) remains; empty: twice "
        "ZEDORED_PROVIDER_TIMEOUT",
        {"1ms", "172800s"}),
    row<&config::structuredOutput, parseSwitch>(
        "LLM_STRUCTURED_OUTPUT", "off",
        "`on` asks the models for answers held to the plan's JSON schema (a forced tool natively, "
        "response_format otherwise); a model that refuses it is asked plainly for 10 minutes"),
    row<&config::planSourceHeader, parseSwitch>(
        "PLAN_SOURCE_HEADER", "off",
        "`on` adds a `Zedored-Plan` header to each 200 planning reply: `model`, or `fallback` "
        "with the fallback's reason"),
    // Only 503 says what happened: the service cannot take the call now and knows when to ask
    // again.
    row<&config::overloadStatus, parseOptionalCount>(
        "OVERLOAD_STATUS", "",
        "`503` answers a planning request that the in-flight limit or an open breaker would give "
        "its deterministic plan at once with 503 and `Retry-After` instead; empty: the plan",
        {"503", "503"}),
    row<&config::corsAllowOrigins, parseOrigins>(
        "CORS_ALLOW_ORIGINS", "",
        "comma-separated origins (`https://host[:port]`) or `*` whose browser pages may call the "
        "planning endpoints: preflight `OPTIONS` and the CORS reply headers; empty: none"),
    row<&config::logProviderIds, parseSwitch>(
        "LOG_PROVIDER_IDS", "off",
        "`on` adds the model the provider named and its response id to the request line (with "
        "`ACCESS_LOG=on`)"),
    row<&config::cacheURL, parseCacheURL>(
        "ZEDORED_CACHE_URL", "",
        "the shared store of the plan cache and Idempotency-Key records: "
        "`redis://[[user]:password@]host[:port][/db]`, `rediss://…` for TLS, or "
        "`unix://[[user]:password@]/path[?db=N]`; empty: neither"),
    row<&config::cacheTimeout, parseDuration>(
        "ZEDORED_CACHE_TIMEOUT", "50ms",
        "bound on each operation on the shared store; past it the request goes on without it",
        {"1ms", "10s"}),
    row<&config::cacheTTL, parseDuration>("ZEDORED_CACHE_TTL", "86400s",
                                          "how long a plan the model made stays in the cache",
                                          {"1s", "31536000s"}),
    row<&config::idempotencyTTL, parseDuration>(
        "ZEDORED_IDEMPOTENCY_TTL", "86400s",
        "how long the reply to a request with an Idempotency-Key is kept for its retries",
        {"1s", "31536000s"}),
};

}  // namespace

// The span views the static array, so it and the string literals its rows point to stay valid for
// the life of the program.
std::span<const configRow> configTable() { return rows; }

// bounded looks at min alone, so a range has to give both ends or neither; with only min set the
// text would end after "to".
std::string configRange::text() const {
  if (!bounded()) return {};
  return std::string(min) + " to " + std::string(max);
}

// The config is returned only when all rows have been applied; on the first error the partly
// filled one is dropped.
result<config> loadConfig(const environment& env) {
  config c;
  auto lookup = [&](std::string_view name) -> std::string_view {
    if (name.empty()) return {};
    // The name is copied because env takes a C string and a string_view need not end in a null.
    // The copy is gone after this statement, while the view returned below points into env's own
    // storage, which must therefore last until the row has been applied.
    const char* v = env(std::string(name).c_str());
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  for (const configRow& r : rows) {
    std::string_view text = lookup(r.env);
    if (text.empty()) text = lookup(r.alias);
    // A variable set to an empty string counts as unset, so a default that is not empty cannot be
    // cleared through the environment: an empty ANTHROPIC_MODEL still gives the default model.
    if (text.empty()) text = r.fallback;
    if (auto applied = r.apply(c, r, text); !applied.ok()) return applied.err();
  }
  return c;
}

// The returned function owns the list, and the pointers it hands out point into its strings, so
// they last as long as that function object. When a name occurs twice, the first entry wins.
environment variables(std::vector<std::pair<std::string, std::string>> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    for (const auto& [k, v] : vars) {
      if (k == name) return v.c_str();
    }
    return nullptr;
  };
}

// The pointers from std::getenv may be invalidated by a later setenv or putenv, so the environment
// must not be changed by another thread while this runs. Afterwards it no longer matters, because
// the config holds its own strings.
result<config> loadConfig() {
  return loadConfig([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace zedored

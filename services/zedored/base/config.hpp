#pragma once
// All settings come from the environment, read once at start and copied by value afterwards.
// configTable is the one list of them: README's configuration table says the same, and every
// other settings struct is built from a config, with no defaults of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zedored {

// The fields of configTable's rows; the defaults live in the table only.
struct config {
  std::string port;      // PORT
  std::string token;     // ZEDORED_TOKEN; empty leaves the planning endpoints open
  std::string apiKey;    // ANTHROPIC_API_KEY; empty means the deterministic fallback only
  std::string baseURL;   // ANTHROPIC_OPENAI_BASE_URL without trailing slashes
  std::string model;     // ANTHROPIC_MODEL
  std::string apiStyle;  // LLM_API_STYLE; exactly "anthropic" selects the native dialect
  std::chrono::milliseconds headerTimeout{};        // ZEDORED_HEADER_TIMEOUT
  std::chrono::milliseconds drainTimeout{};         // ZEDORED_DRAIN_TIMEOUT
  std::chrono::milliseconds providerTimeout{};      // ZEDORED_PROVIDER_TIMEOUT
  std::size_t bodyLimit = 0;                        // ZEDORED_BODY_LIMIT
  std::size_t headerLimit = 0;                      // ZEDORED_HEADER_LIMIT
  std::chrono::milliseconds connectTimeout{};       // ZEDORED_PROVIDER_CONNECT_TIMEOUT
  std::chrono::milliseconds tlsHandshakeTimeout{};  // ZEDORED_PROVIDER_TLS_TIMEOUT
  std::string caFile;                               // SSL_CERT_FILE; empty: the system bundle
  std::string caDir;                                // SSL_CERT_DIR; empty: none
  std::size_t streamsPerConnection = 0;             // LLM_STREAMS_PER_CONNECTION
  std::string metricsPort;                          // METRICS_PORT; empty: no metrics listener
  bool accessLog = false;                           // ACCESS_LOG
  bool logDetail = false;                           // LOG_DETAIL
  std::chrono::milliseconds bodyTimeout{};          // ZEDORED_BODY_TIMEOUT
  std::size_t maxInFlight = 0;                      // LLM_MAX_IN_FLIGHT; 0: sized from memory
  std::size_t replyBudget = 0;                      // LLM_REPLY_BUDGET; 0: sized from memory
  std::size_t breakerFailures = 0;                  // LLM_BREAKER_FAILURES; 0: no breaker
  std::chrono::milliseconds breakerOpen{};          // LLM_BREAKER_OPEN
  std::size_t loops = 0;                            // ZEDORED_LOOPS; 0: from the CPU limit
  std::string httpsProxy;                           // HTTPS_PROXY, else https_proxy
  std::string httpProxy;                            // HTTP_PROXY, else http_proxy
  std::string noProxy;                              // NO_PROXY, else no_proxy
  // The second model, asked before the deterministic plan; empty: none. Its base URL, key and
  // style: empty takes the primary's.
  std::string fallbackModel;                // LLM_FALLBACK_MODEL
  std::string fallbackBaseURL;              // LLM_FALLBACK_BASE_URL without trailing slashes
  std::string fallbackApiKey;               // LLM_FALLBACK_API_KEY
  std::string fallbackApiStyle;             // LLM_FALLBACK_API_STYLE
  std::chrono::milliseconds planTimeout{};  // ZEDORED_PLAN_TIMEOUT; 0: planTimeoutOf works it out
  bool structuredOutput = false;            // LLM_STRUCTURED_OUTPUT
  bool planSourceHeader = false;                    // PLAN_SOURCE_HEADER
  std::size_t overloadStatus = 0;                   // OVERLOAD_STATUS; 0: plans as before
  std::string corsAllowOrigins;                     // CORS_ALLOW_ORIGINS; empty: no CORS
  bool logProviderIds = false;                      // LOG_PROVIDER_IDS
  std::string cacheURL;                             // ZEDORED_CACHE_URL; empty: no shared store
  std::chrono::milliseconds cacheTimeout{};         // ZEDORED_CACHE_TIMEOUT
  std::chrono::milliseconds cacheTTL{};             // ZEDORED_CACHE_TTL
  std::chrono::milliseconds idempotencyTTL{};       // ZEDORED_IDEMPOTENCY_TTL
};

// ZEDORED_PLAN_TIMEOUT in effect: as set, or twice ZEDORED_PROVIDER_TIMEOUT, the most the
// primary's call and its corrective retry may take.
std::chrono::milliseconds planTimeoutOf(const config& cfg);

// The valid values of a numeric setting, both ends included, written as the setting itself is
// ("1ms", "86400s", "256"). Empty for settings whose values are texts or switches.
struct configRange {
  std::string_view min;
  std::string_view max;
  bool bounded() const { return !min.empty(); }
  // "1ms to 86400s"; empty when not bounded.
  std::string text() const;
};

// One setting: where it comes from, its default, its valid range, and how its text becomes its
// field. An unset or empty variable takes the default; a row with an alias reads the alias first
// when its own variable is unset or empty. apply names the variable in the error it returns, for
// a value that does not parse and for one outside the range alike. A numeric row states its range
// (numeric is set from the parser's type; a test holds every such row to it).
struct configRow {
  std::string_view env;
  std::string_view alias;  // the same setting's other spelling (the proxy variables' lower case)
  std::string_view fallback;
  std::string_view doc;
  configRange range;
  bool numeric = false;
  result<void> (*apply)(config& c, const configRow& row, std::string_view text);
};

std::span<const configRow> configTable();

// Where the rows' variables are looked up: the value, or nullptr for an unset variable.
using environment = std::function<const char*(const char* name)>;

// Reads every row from env (the process environment unless given); the first bad value is the
// error.
result<config> loadConfig(const environment& env);
result<config> loadConfig();

// Exactly these variables set, all others unset: how tests and tools build a config, and the
// settings derived from it, without touching the process environment.
environment variables(std::vector<std::pair<std::string, std::string>> vars);

// The parsers of the table, for its rows and their tests. Durations are a whole number followed
// by ms or s ("250ms", "10s"); sizes a whole number of bytes.
result<std::chrono::milliseconds> parseDuration(std::string_view text);
result<std::size_t> parseSize(std::string_view text);
result<std::size_t> parseCount(std::string_view text);
// A count where empty (and "0") means none or automatic: 0.
result<std::size_t> parseOptionalCount(std::string_view text);
// A duration where empty means worked out from other settings: 0.
result<std::chrono::milliseconds> parseOptionalDuration(std::string_view text);
// on, true, 1 / off, false, 0.
result<bool> parseSwitch(std::string_view text);
// A comma-separated list of origins (scheme://host, with an optional port) or `*`, white space
// around each dropped, in ASCII lower case as browsers send them; empty: none.
result<std::vector<std::string>> parseOriginList(std::string_view text);

}  // namespace zedored

/*
 * Checks the settings and the command line at startup and produces the texts that go with them:
 * warnings, usage and version. Nothing here changes a setting or stops the process: checkConfig
 * only returns what it found, and warningLine turns each finding into one line. An argument that
 * parseCommandLine does not know still means serving, and ignoredArgumentsNote can then name what
 * was passed over. The usage text is built from configTable, so a row added there shows up without
 * a change here.
 */
#include "main/startup.hpp"

#include <boost/url/parse.hpp>

#include "base/utf8.hpp"
#include "llm/second_model.hpp"

#ifndef ZEDORED_VERSION
// Lets a build that defines no version compile. A definition must be a string literal, since
// buildVersion() returns a view of it.
#define ZEDORED_VERSION "unknown"
#endif
#ifndef ZEDORED_COMMIT
#define ZEDORED_COMMIT "unknown"
#endif

namespace zedored {

// Keeps the scheme, host and any port as written; user info, path and query are left out. An empty
// string means that the text is not an absolute http or https URL, which checkConfig() relies on.
std::string providerOrigin(std::string_view baseURL) {
  auto u = boost::urls::parse_uri(baseURL);
  if (!u) return {};
  const std::string scheme = u->scheme();
  if ((scheme != "http" && scheme != "https") || u->encoded_host().empty()) return {};
  std::string origin = scheme + "://" + std::string(u->encoded_host_and_port());
  return origin;
}

namespace {

// White space a header or a secret file adds or drops at the ends of a value.
bool edgeSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// No header value can carry a line break, and other controls are not a credential's.
bool hasControl(std::string_view s) {
  // A tab passes, and so do bytes from 0x80 up, which the cast keeps from looking negative and
  // thus below 0x20.
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Each else-if chain reports at most one problem for its subject, so the order of its branches
// decides which one is named. An empty result means that nothing was found.
std::vector<configWarning> checkConfig(const config& cfg) {
  std::vector<configWarning> out;
  const bool keyed = !cfg.apiKey.empty();
  if (providerOrigin(cfg.baseURL).empty()) {
    out.push_back({"ANTHROPIC_OPENAI_BASE_URL", "not an absolute http or https URL",
                   keyed ? "every provider call will fail: every plan will come from the fallback"
                         : "unused while ANTHROPIC_API_KEY is empty"});
  }
  if (cfg.apiStyle != "openai" && cfg.apiStyle != "anthropic") {
    out.push_back({"LLM_API_STYLE",
                   "neither openai nor anthropic (the comparison is exact and case-sensitive)",
                   "the OpenAI-compatible dialect will be used"});
  }
  // The blank test comes first because a key of spaces alone would also match the branch below.
  // There front() and back() are valid, as keyed means the key is not empty.
  if (keyed && trimUnicodeSpace(cfg.apiKey).empty()) {
    out.push_back({"ANTHROPIC_API_KEY", "set but blank after trimming white space",
                   "the key is sent as it is, the provider will refuse it, and every plan will "
                   "come from the fallback"});
  } else if (keyed && (hasControl(cfg.apiKey) || edgeSpace(cfg.apiKey.front()) ||
                       edgeSpace(cfg.apiKey.back()))) {
    out.push_back({"ANTHROPIC_API_KEY",
                   "begins or ends with white space or holds a control character (a line feed "
                   "left by echo into a secret file, perhaps)",
                   "the key is sent as it is, the provider will refuse it, and every plan will "
                   "come from the fallback"});
  }
  // The order goes from the broader cause to the narrower: without a key the second model is
  // unused whatever its URL, and one identical to the first is not asked, so its URL is judged
  // last.
  if (const auto second = secondModelSettings(cfg)) {
    if (!keyed) {
      out.push_back({"LLM_FALLBACK_MODEL", "set while ANTHROPIC_API_KEY is empty",
                     "unused: every plan is deterministic"});
    } else if (identityOf(*second) == identityOf(cfg)) {
      out.push_back({"LLM_FALLBACK_MODEL",
                     "the same model, origin and dialect as the first one, so it fails as the "
                     "first one does",
                     "the second model will not be asked"});
    } else if (providerOrigin(second->baseURL).empty()) {
      out.push_back({"LLM_FALLBACK_BASE_URL", "not an absolute http or https URL",
                     "every call to the second model will fail"});
    }
  } else {
    // The pairs hold pointers to the settings, so no key is copied, and each value that is set
    // gets its own warning.
    for (const auto& [name, value] : {std::pair{"LLM_FALLBACK_BASE_URL", &cfg.fallbackBaseURL},
                                      std::pair{"LLM_FALLBACK_API_KEY", &cfg.fallbackApiKey},
                                      std::pair{"LLM_FALLBACK_API_STYLE", &cfg.fallbackApiStyle}}) {
      if (!value->empty()) out.push_back({name, "set while LLM_FALLBACK_MODEL is empty", "unused"});
    }
  }
  // The token is matched exactly, as written; these only say when no client can send it.
  const std::string_view token = cfg.token;
  // A token ending in a line feed is reported here as a control character. Since hasControl() lets
  // tabs pass, the two branches below are left with spaces and tabs.
  if (!token.empty() && hasControl(token)) {
    out.push_back({"ZEDORED_TOKEN",
                   "holds a control character (a line feed left by echo into a secret file, "
                   "perhaps)",
                   "no Authorization header can carry it: every planning request will get 401"});
  } else if (!token.empty() && edgeSpace(token.back())) {
    // Tested before leading white space: a token with both can never match, so the graver effect
    // is the one reported.
    out.push_back({"ZEDORED_TOKEN", "ends with white space",
                   "header parsing removes it from every Authorization header: every planning "
                   "request will get 401"});
  } else if (!token.empty() && edgeSpace(token.front())) {
    out.push_back({"ZEDORED_TOKEN", "begins with white space",
                   "only a header that carries it after the one space following Bearer matches"});
  }
  if (keyed && token.empty()) {
    out.push_back({"ZEDORED_TOKEN",
                   "empty while ANTHROPIC_API_KEY is set, and the port is open on all interfaces",
                   "anyone who can reach the port can make model calls on the provider key"});
  }
  return out;
}

std::string_view buildVersion() { return ZEDORED_VERSION; }
std::string_view buildCommit() { return ZEDORED_COMMIT; }

std::string versionText() {
  return std::string("zedored ") + ZEDORED_VERSION + " (commit " + ZEDORED_COMMIT + ")";
}

std::string usageText() {
  std::string s =
      "usage: zedored [--help | --version]\n"
      "\n"
      "Serves the planning API. All settings come from the environment:\n"
      "\n";
  for (const configRow& r : configTable()) {
    s.append("  ").append(r.env).append("\n      default: ");
    s.append(r.fallback.empty() ? std::string_view("(empty)") : r.fallback);
    if (!r.alias.empty()) {
      s.append("\n      else: ").append(r.alias).append(", when ").append(r.env);
      s.append(" is unset or empty");
    }
    if (r.range.bounded()) s.append("\n      range: ").append(r.range.text());
    s.append("\n      ").append(r.doc).append("\n");
  }
  s.append("\nStops on SIGINT or SIGTERM after draining. Logs JSON lines on standard output.\n");
  return s;
}

// Only the first argument is looked at, so "--help" in second place still serves.
commandLine parseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return commandLine::serve;
  const std::string_view a = argv[1];
  if (a == "--help" || a == "-h") return commandLine::help;
  if (a == "--version") return commandLine::version;
  return commandLine::serve;
}

// An empty result means that there were no arguments. Otherwise each one is added in quotes, which
// shows where an argument with spaces begins and ends.
std::string ignoredArgumentsNote(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  // Supervisors and entrypoints pass arguments of their own: they must not stop the service.
  std::string s = "zedored: ignoring command-line arguments (settings come from the environment):";
  for (int i = 1; i < argc; ++i) s.append(" \"").append(argv[i]).append("\"");
  return s;
}

// The problem and the effect must be phrases that read on after a colon and a semicolon, as in
// "zedored: LLM_FALLBACK_API_KEY will not work as written: set while LLM_FALLBACK_MODEL is empty;
// unused". No line feed is added.
std::string warningLine(const configWarning& w) {
  std::string s = "zedored: ";
  s.append(w.variable).append(" will not work as written: ").append(w.problem);
  s.append("; ").append(w.effect);
  return s;
}

}  // namespace zedored

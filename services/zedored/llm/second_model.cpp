/*
 * Derives the settings of a fallback model and decides whether it is really a second one. Fallback
 * values are laid over a copy of the primary config, and the result is dropped when both have the
 * same identity.
 */
#include "llm/second_model.hpp"

#include <boost/url/parse.hpp>

#include "llm/dialect.hpp"
#include "llm/redirect.hpp"

namespace zedored {

modelIdentity identityOf(const config& cfg) {
  modelIdentity id{cfg.model, "invalid", std::string(chooseDialect(cfg.apiStyle).name)};
  if (auto u = boost::urls::parse_absolute_uri(cfg.baseURL); u && isHttpURL(*u)) {
    const origin o = originOf(*u);
    id.origin = o.scheme + "://" + o.host + ":" + std::to_string(o.port);
  }
  return id;
}

std::optional<config> secondModelSettings(const config& cfg) {
  if (cfg.fallbackModel.empty()) return std::nullopt;
  config second = cfg;
  second.model = cfg.fallbackModel;
  // An empty fallback value inherits the primary's.
  if (!cfg.fallbackBaseURL.empty()) second.baseURL = cfg.fallbackBaseURL;
  if (!cfg.fallbackApiKey.empty()) second.apiKey = cfg.fallbackApiKey;
  if (!cfg.fallbackApiStyle.empty()) second.apiStyle = cfg.fallbackApiStyle;
  return second;
}

std::optional<config> secondModelInUse(const config& cfg) {
  if (cfg.apiKey.empty()) return std::nullopt;
  auto second = secondModelSettings(cfg);
  // The key is not part of the identity, so a fallback differing only in its key does not count.
  if (!second || identityOf(*second) == identityOf(cfg)) return std::nullopt;
  return second;
}

namespace {

std::string line(const modelIdentity& id) { return id.model + " " + id.origin + " " + id.dialect; }

}  // namespace

std::string configuredModels(const config& cfg) {
  std::string s = line(identityOf(cfg));
  if (const auto second = secondModelInUse(cfg)) s.append(" | ").append(line(identityOf(*second)));
  return s;
}

}  // namespace zedored

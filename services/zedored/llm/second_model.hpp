#pragma once
// The second model (LLM_FALLBACK_*): its settings, made of the primary's with the second's own
// over them, and what tells two models apart.
#include <optional>
#include <string>

#include "base/config.hpp"

namespace zedored {

// What a model is for the service: its name, where it is asked and in which dialect. Two models
// with the same identity fail the same way.
struct modelIdentity {
  std::string model;
  std::string origin;   // scheme://host:port of the base URL, the default port filled in; "invalid"
  std::string dialect;  // the dialect's name: "openai" or "anthropic"
  bool operator==(const modelIdentity&) const = default;
};

modelIdentity identityOf(const config& cfg);

// The primary's settings with the second model's over them: its model, and its base URL, key and
// style where set. nullopt when no second model is configured.
std::optional<config> secondModelSettings(const config& cfg);

// The second model the service asks: nullopt without one, without an API key, or when it is the
// primary itself (the same identity), which start-up warns about.
std::optional<config> secondModelInUse(const config& cfg);

// Both models the service asks, as one line of text that changes whenever either's identity
// does: "model origin dialect", and " | " and the second's when one is in use. For keys of
// anything that stores what the models answered.
std::string configuredModels(const config& cfg);

}  // namespace zedored

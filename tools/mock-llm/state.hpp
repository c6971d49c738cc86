#pragma once
// What the mock keeps between calls: the script in force, the calls it recorded and its
// counters, as /_mock/calls and /_mock/stats show them. All of it lives on the single loop
// thread, so no locking is needed.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script.hpp"

namespace mockllm {

struct recordedCall {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct callStats {
  std::uint64_t received = 0;
  std::uint64_t answered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t hungUp = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t maxInFlight = 0;
};

struct mockState {
  std::shared_ptr<const callScript> script;
  std::vector<recordedCall> calls;
  callStats stats;
  std::uint64_t nextAnswer = 0;
  // Bumped on every script upload so calls begun under an older script do
  // not disturb the freshly reset counters when they finish.
  std::uint64_t generation = 0;
};

extern mockState gState;

// Puts an uploaded script in force with the calls and counters reset; returns the reply's body.
std::string installScript(std::shared_ptr<const callScript> script);

std::string statsJson();
std::string callsJson();

}  // namespace mockllm

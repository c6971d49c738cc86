#pragma once
// The mock's script: the answers it gives, in turn or when a call's body holds a text, as a test
// uploads them to /_mock/script.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mockllm {

// The largest request body the mock reads, and the largest body an answer is padded to.
constexpr std::size_t bodyLimit = 16u * 1024u * 1024u;

// Tokens a "text" answer reports in its dialect's usage fields. input is the uncached part of the
// prompt; the OpenAI-compatible prompt_tokens adds both cache counts to it, as that dialect does.
struct tokenScript {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cacheRead = 0;
  std::uint64_t cacheWrite = 0;
};

struct scriptAnswer {
  unsigned status = 200;
  std::int64_t delayMs = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent verbatim
  std::optional<std::string> text;  // wrapped into the caller's dialect
  bool hangup = false;
  std::optional<std::string> when;  // only for calls whose body contains this text
  bool gzip = false;                // body sent gzip-encoded, with Content-Encoding: gzip
  // Spaces inserted before the body's last byte up to this size, so a JSON body stays valid.
  std::size_t padTo = 0;
  // The body's last tailBytes bytes go out this long after the rest.
  std::int64_t tailDelayMs = 0;
  // Without it a text answer reports about a token per four bytes of prompt and of text.
  std::optional<tokenScript> usage;
};

struct callScript {
  std::vector<scriptAnswer> answers;
  std::vector<std::size_t> sequence;  // answers without "when", given out in turn
  bool record = true;
  // Calls asking for answers held to a schema (tool_choice, response_format) get a 400 naming
  // the field, as a provider without the feature answers.
  bool refuseStructured = false;
};

// One plan of one task, given to every call until a script is uploaded.
std::shared_ptr<const callScript> defaultScript();

// Parses an uploaded script; returns an error message on bad input.
std::optional<std::string> parseScript(std::string_view body, callScript& out);

}  // namespace mockllm

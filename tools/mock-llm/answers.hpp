#pragma once
// The bodies a provider answers with, in the caller's dialect: a text answer, a tool use, the
// refusal of a schema, and gzip's framing.
#include <optional>
#include <string>
#include <string_view>

#include "script.hpp"

namespace mockllm {

enum class dialect { chat, messages };

// The dialect a provider path speaks; none for a path of neither.
std::optional<dialect> providerDialect(std::string_view path);

std::string wrapText(dialect d, const std::string& text, const tokenScript& u);

// The field of a request that asks for answers held to a schema; empty when it asks for none.
std::string_view structureField(dialect d, std::string_view body);

// The forced tool's name in a native structured request.
std::string toolName(std::string_view body);

// A native reply that uses the tool: the text as its input when it is a JSON object, else the
// text under "answer" (which no planner's check takes).
std::string wrapToolUse(const std::string& tool, const std::string& text, const tokenScript& u);

std::string refusal(dialect d, std::string_view field);

// One gzip member (no name, mtime 0) around a raw deflate stream.
std::string gzipped(std::string_view plain);

}  // namespace mockllm

#pragma once
// Compact JSON pieces with the escaping clients rely on (base/escape.hpp) and shortest round-trip
// numbers, appended straight into the caller's buffer. Records write themselves with these.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/escape.hpp"

namespace zedored {

void appendJSONNumber(std::string& out, double v);

// An absent list as null, an empty one as [].
void appendJSONStringList(std::string& out, const std::optional<std::vector<std::string>>& list);

// Deterministic splits carry the ticket's whole description in every task. A long text is
// escaped as a short head and a tail starting on a character boundary, so a tail equal to the
// previous one written with the same memo is copied from the output instead of escaped again.
// Precondition: out is the buffer the memo's earlier texts were written to.
// With pieces set, a repeat is not copied either: the body is then sent as ranges of out, the
// repeated range listed again (see finishPieces).
using bodyRange = std::pair<std::size_t, std::size_t>;  // offset and length in the body
struct bodyPieces {
  std::vector<bodyRange> ranges;  // empty: the body is sent whole
  std::size_t flushed = 0;        // out up to here is covered by ranges
};
struct repeatMemo {
  std::string_view raw;
  std::size_t begin = 0;
  std::size_t end = 0;
  bodyPieces* pieces = nullptr;
};
void appendRepeatableString(std::string& out, std::string_view s, repeatMemo& memo);

// Closes the ranges once out is complete; without any repeat they stay empty.
void finishPieces(bodyPieces& pieces, const std::string& out);

}  // namespace zedored

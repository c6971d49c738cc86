#pragma once
// Compact JSON pieces with the escaping clients rely on (base/escape.hpp) and shortest round-trip
// numbers, appended straight into the caller's buffer. Records write themselves with these.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/escape.hpp"
#include "base/sealed_text.hpp"

namespace zedored {

void appendJSONNumber(std::string& out, double v);

// An absent list as null, an empty one as [].
void appendJSONStringList(std::string& out, const std::optional<std::vector<std::string>>& list);

// Deterministic splits carry the ticket's whole description in every task. A long text (from
// longTextMinimum bytes) is escaped as a short head and a tail starting on a character boundary,
// or as the head and tail its writer already holds apart.
// Without pieces, a tail equal to the previous one written with the same memo is copied from the
// output instead of escaped again. Precondition: out is the buffer the memo's earlier texts were
// written to.
// With pieces, a tail is escaped once and the body lists its range wherever it goes, once more
// for each repeat (see finishPieces). A tail from blockMinimum bytes is escaped into the pieces'
// shared block (base/sealed_text.hpp) and sent from its pages; a shorter one, or any when no
// block can be made, is escaped into out and its repeats listed as ranges of out.
inline constexpr std::size_t longTextMinimum = 64 * 1024;
// Below this a tail stays in the body: copying a few MiB into the socket costs less CPU than
// splicing its pages (page allocation on write, a page reference per 4 KiB on every repeat), and
// a reply in flight holds it only once. Above it the process's own memory matters more.
inline constexpr std::size_t sealedBlockMinimum = 2 * 1024 * 1024;

struct bodyRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool inBlock = false;  // a range of the shared block rather than of the body
  bool operator==(const bodyRange&) const = default;
};
struct bodyPieces {
  std::vector<bodyRange> ranges;      // empty: the body is sent whole
  std::size_t flushed = 0;            // out up to here is covered by ranges
  std::shared_ptr<sealedText> block;  // made at the first tail of blockMinimum bytes
  bool noBlock = false;               // none could be made: tails stay in out
  std::size_t blockMinimum = sealedBlockMinimum;
};
struct repeatMemo {
  std::string_view raw;
  std::size_t begin = 0;  // its escaped form: in the block when inBlock, else in out
  std::size_t end = 0;
  bool inBlock = false;
  bodyPieces* pieces = nullptr;
};
void appendRepeatableString(std::string& out, std::string_view s, repeatMemo& memo);
// head then tail as one JSON string. Precondition: head ends with a whole character, so the two
// escape as the text they make together does.
void appendRepeatableString(std::string& out, std::string_view head, std::string_view tail,
                            repeatMemo& memo);

// Closes the ranges once out is complete and seals the block; without any long text they stay
// empty.
void finishPieces(bodyPieces& pieces, const std::string& out);

}  // namespace zedored

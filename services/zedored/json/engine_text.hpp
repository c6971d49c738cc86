#pragma once
// What the reader's parts share: which bytes stop a scan of string bytes, and how a fault names a
// byte and a place.
#include <cstddef>
#include <string>

#include "base/scan.hpp"

namespace zedored {
namespace jsonEngine {

// Which bytes end a run of plain string bytes.
namespace stops {
constexpr stopSet quoteOrEscape{};                             // skipping: the end and escapes
constexpr stopSet syntax{.controls = true};                    // checking: controls are errors
constexpr stopSet decode{.controls = true, .nonASCII = true};  // decoding: UTF-8 is checked too
}  // namespace stops

// A byte as a fault message shows it: 'a', '\n', '\x01'.
std::string describeByte(unsigned char c);
std::string atOffset(std::size_t offset);

}  // namespace jsonEngine
}  // namespace zedored

/*
 * Walks a byte stream chunk by chunk and reports where its first JSON value ends. The state,
 * bracket depth and byte count persist between calls, so a chunk may break off at any byte, even
 * inside an escape. The first byte that is not white space picks the kind of value. Brackets are
 * counted without matching their kinds, so {] also ends a value.
 */
#include <cstring>
#include <optional>
#include <string_view>

#include "base/scan.hpp"
#include "json/reader.hpp"

namespace zedored {

using namespace jsonEngine;

std::optional<std::size_t> firstValueScanner::feed(std::string_view chunk) {
  if (state_ == state::done) return end_;
  const char* const begin = chunk.data();
  const char* const end = begin + chunk.size();
  const char* p = begin;
  auto finish = [&](const char* at) {
    // Offsets count from the stream's start: with 10 bytes consumed before and an end 2 bytes into
    // this chunk, the result is 12.
    end_ = consumed_ + static_cast<std::size_t>(at - begin);
    consumed_ += chunk.size();
    state_ = state::done;
    return end_;
  };
  while (p < end) {
    switch (state_) {
      case state::before: {
        const unsigned char c = static_cast<unsigned char>(*p++);
        if (isWs(c)) break;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = state::inContainer;
        } else if (c == '"') {
          topIsString_ = true;
          state_ = state::inString;
        } else if (isScalarByte(c)) {
          state_ = state::inScalar;
        } else {
          return finish(p);  // cannot start a value; readFirst will say so
        }
        break;
      }
      case state::inContainer:
        for (; p < end; ++p) {
          const char c = *p;
          if (c == '"') {
            ++p;
            state_ = state::inString;
            break;
          }
          if (c == '{' || c == '[') {
            ++depth_;
          } else if ((c == '}' || c == ']') && --depth_ == 0) {
            return finish(p + 1);
          }
        }
        break;
      case state::inString: {
        // Quotes are far rarer than escapes: look for the next one and count the backslashes
        // before it (p is never inside an escape, so the count can stop there).
        const char* q = nullptr;
        for (;;) {
          q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          const char* at = q == nullptr ? end : q;
          const char* b = at;
          while (b > p && b[-1] == '\\') --b;
          const bool escaped = ((at - b) & 1) != 0;
          if (q == nullptr) {
            // An odd run of backslashes at the chunk's end leaves an escape open, so the next
            // chunk's first byte must not be taken for a closing quote.
            if (escaped) state_ = state::inStringEscape;
            p = end;
            break;
          }
          p = q + 1;
          if (!escaped) break;
        }
        if (q == nullptr) break;
        if (topIsString_) return finish(p);
        state_ = state::inContainer;
        break;
      }
      case state::inStringEscape:
        ++p;
        state_ = state::inString;
        break;
      case state::inScalar:
        while (p < end && isScalarByte(static_cast<unsigned char>(*p))) ++p;
        // A scalar has no closing byte, so one touching the chunk's end stays open: 12 may go on
        // as 123.
        if (p < end) return finish(p);
        break;
      case state::done:
        break;
    }
  }
  consumed_ += chunk.size();
  return std::nullopt;
}

}  // namespace zedored

/*
 * Checks where firstValueScanner places the end of the first JSON value, with the text fed whole
 * and in pieces. The end is an offset one past the value, counted from the first byte ever fed,
 * leading whitespace included.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zedored {
namespace {

std::optional<std::size_t> scanInOneChunk(std::string_view body) {
  firstValueScanner s;
  return s.feed(body);
}

// Open strings, a pending backslash and nesting depth must all survive between feeds here. The
// scanner's own offset is returned, not i: for "123 " the answer 3 arrives with the fourth byte.
std::optional<std::size_t> scanByteByByte(std::string_view body) {
  firstValueScanner s;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (auto end = s.feed(body.substr(i, 1))) return end;
  }
  return std::nullopt;
}

TEST(FirstValueScanner, FindsTheEndOfTheFirstValue) {
  const std::string longText(70, 'x');
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {R"({"a":"}\"]{","b":[1,{"c":[]}]} tail)", 30},
      {R"(  [1,[2]] [)", 9},
      {"{\"a\":\"" + longText + "\\\\\"}x", 80},
      {"{\"a\":\"" + longText + "\\\"}\"}x", 81},
      {R"("str\"ing" x)", 10},
      {R"("a\\" x)", 5},
      {R"("a\\\\\"b\\" x)", 12},
      {"123 ", 3},
      {"-1.5e+3,", 7},
      {"true]", 4},
      {"123", std::nullopt},
      {"null", std::nullopt},
      {"{]", 2},  // not checked here: readFirst reports it
      {"]", 1},
      {" \r\n\t", std::nullopt},
      {R"({"a":[1,2)", std::nullopt},
      {R"("open)", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(scanInOneChunk(body), want) << body;
    EXPECT_EQ(scanByteByByte(body), want) << body;
  }
}

TEST(FirstValueScanner, KeepsTheEndOnceFound) {
  // The first piece is 7 bytes long; in the second, the brace inside quotes is skipped and the
  // next one closes the object at 7 + 4 = 11. A later feed must not move that end.
  firstValueScanner s;
  EXPECT_EQ(s.feed(R"(  {"a":)"), std::nullopt);
  EXPECT_EQ(s.feed(R"("}"} {)"), 11u);
  EXPECT_EQ(s.feed("}"), 11u);
}

}  // namespace
}  // namespace zedored

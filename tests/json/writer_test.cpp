#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace zedored {
namespace {

std::string str(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  appendJSONNumber(out, v);
  return out;
}

TEST(JSONWriter, Strings) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xe2\x80\x94 \xf0\x9f\x98\x80", "\"\xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\ufffd\""},
      {"\xe2\x80", "\"\\ufffd\\ufffd\""},                        // cut multi-byte character
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      // Long enough for the 16-byte fast path, special bytes at its edges.
      {"0123456789abcdef<0123456789abcde&", "\"0123456789abcdef\\u003c0123456789abcde\\u0026\""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(str(in), want) << in;
  // Long texts take another path: each row again inside a long one, at every offset within a
  // 16-byte block, a run of non-ASCII text right after it, and many in a row (the room grows).
  const std::string runIn = "\xd0\xbf\xd0\xbb\xd0\xb0\xd1\x82\xd1\x91\xd0\xb6\xe6\x9d\xb1\xe4\xba\xac";
  for (const auto& [in, want] : rows) {
    const std::string inner(want.substr(1, want.size() - 2));
    for (std::size_t shift = 0; shift < 17; ++shift) {
      const std::string pad(1100 + shift, 'p');
      EXPECT_EQ(str(pad + std::string(in) + runIn + "q"), "\"" + pad + inner + runIn + "q\"")
          << in << " at " << shift;
    }
    std::string many;
    std::string manyWant;
    while (many.size() < 3000) {
      many += in;
      manyWant += inner;
    }
    EXPECT_EQ(str(many), "\"" + manyWant + "\"") << in;
  }
  // Random mixes of everything above, some long enough to outgrow their first room: escaped in
  // short pieces cut between characters, which take the other path, they must come out alike.
  const std::string_view pieces[] = {"plain words ", "<", "&", ">", "\"", "\\", "\n", "\x01",
                                     "\xe2\x80\xa8", "\xe2\x80\x94", "\xd0\xbf", "\xf0\x9f\x98\x80",
                                     "\xff", "\xe2\x82x", "\xc0\xaf", "0123456789abcdef"};
  std::uint64_t state = 7;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t size = 1024 + (round * 997) % 20000;
    std::vector<std::size_t> cuts;
    while (text.size() < size) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text += pieces[(state >> 33) % std::size(pieces)];
      if ((state >> 20) % 7 == 0) cuts.push_back(text.size());
    }
    std::string want = "\"";
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
      if (to - from >= 1000 || to == from) continue;
      appendJSONEscaped(want, std::string_view(text).substr(from, to - from), escapeMode::reply);
      from = to;
    }
    // The rest in short pieces, each cut before a byte that starts a character.
    while (text.size() - from >= 1000) {
      std::size_t cut = from + 999;
      while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      appendJSONEscaped(want, std::string_view(text).substr(from, cut - from), escapeMode::reply);
      from = cut;
    }
    appendJSONEscaped(want, std::string_view(text).substr(from), escapeMode::reply);
    want += "\"";
    ASSERT_EQ(str(text), want) << round;
  }
  std::string logOut;
  appendJSONString(logOut, std::string(2000, 'x') + "<&>\b", escapeMode::log);
  EXPECT_EQ(logOut, "\"" + std::string(2000, 'x') + "<&>\\u0008\"");
}

// The bulk check long texts are escaped and read with agrees with the character-by-character
// rule on every mix of leads, continuations and their edge values, at every offset in a block.
TEST(UTF8Check, AgreesWithTheSequenceRule) {
  const auto bySequence = [](std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      const std::size_t n = *p < 0x80 ? 1 : utf8SequenceLength(p, end);
      if (n == 0) return false;
      p += n;
    }
    return true;
  };
  const unsigned char alphabet[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                    0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uint64_t state = 0x5eed;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s(next() % 40, 'a');
    for (auto& c : s) c = static_cast<char>(alphabet[next() % sizeof alphabet]);
    if (i % 2 == 0) {  // every lead followed by as many continuations as it wants
      std::string formed;
      for (const unsigned char c : s) {
        formed += static_cast<char>(c);
        const int want = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        for (int k = 0; k < want; ++k) formed += static_cast<char>(0x80 + next() % 0x40);
      }
      s = formed;
    }
    const std::string padded = std::string(next() % 17, 'p') + s;
    ASSERT_EQ(validUTF8(padded), bySequence(padded)) << i;
    valid += bySequence(padded) ? 1 : 0;
  }
  EXPECT_GT(valid, 500);  // both answers were seen often
  EXPECT_LT(valid, 19000);
  const std::string em = "\xe2\x80\x94";
  EXPECT_TRUE(validUTF8(std::string(3000, 'x') + em));
  EXPECT_FALSE(validUTF8(std::string(3000, 'x') + em.substr(0, 2)));
  EXPECT_TRUE(validUTF8(""));
}

TEST(JSONWriter, LogModeKeepsMarkup) {
  std::string out;
  appendJSONString(out, "<&>\b", escapeMode::log);
  EXPECT_EQ(out, "\"<&>\\u0008\"");
}

TEST(JSONWriter, Numbers) {
  const std::pair<double, std::string_view> rows[] = {
      {1, "1"},
      {0, "0"},
      {0.3334, "0.3334"},
      {-0.0009, "-0.0009"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.25e300, "1.25e+300"},
      {2.5, "2.5"},
      {100, "100"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(num(in), want) << want;
  EXPECT_EQ(num(std::numeric_limits<double>::quiet_NaN()), "null");
}

}  // namespace
}  // namespace zedored

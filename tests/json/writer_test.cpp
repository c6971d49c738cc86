#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "http/reply.hpp"
#include "main/replies.hpp"
#include "plan/records.hpp"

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

TEST(JSONWriter, TaskAndReplies) {
  subTask t{"T&", "d", std::nullopt, 0.5};
  std::string out;
  appendJSON(out, t);
  EXPECT_EQ(out,
            "{\"title\":\"T\\u0026\",\"description\":\"d\",\"acceptanceCriteria\":null,"
            "\"effortCoefficient\":0.5}");
  reply w;
  const std::vector<subTask> tasks{{"a", "b", std::vector<std::string>{}, 1}};
  writeJSON(w, 200, atomizeReply{"m", "n", tasks});
  EXPECT_EQ(w.body,
            "{\"model\":\"m\",\"notes\":\"n\",\"tasks\":[{\"title\":\"a\",\"description\":\"b\","
            "\"acceptanceCriteria\":[],\"effortCoefficient\":1}]}\n");
  EXPECT_EQ(w.contentType, "application/json");
  writeErr(w, 401, "unauthorized", "missing or invalid bearer token");
  EXPECT_EQ(w.status, 401u);
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"missing or invalid bearer "
            "token\"}}\n");
}

TEST(JSONWriter, RepeatedLongDescriptionsWriteLikeSingleTasks) {
  // Multi-byte characters, a cut sequence and markup right around the 256-byte head.
  std::string d(240, 'x');
  for (int i = 0; i < 12; ++i) d += "\xe2\x80\x94<\xc3";
  d += std::string(70000, 'y') + "\xe2\x80\xa8&\"";
  std::vector<subTask> tasks;
  for (const char* prefix : {"a", "b", "cc", "d"}) {
    tasks.push_back(subTask{"t", prefix + d, std::vector<std::string>{"c"}, 0.25});
  }
  std::string want = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) want += ",";
    appendJSON(want, tasks[i]);
  }
  want += "]";
  std::string got;
  appendJSON(got, tasks);
  EXPECT_EQ(got, want);

  // Listed as ranges instead of copied, the bytes in order are the same and the repeats are
  // held once.
  std::string held;
  bodyPieces pieces;
  appendJSON(held, tasks, &pieces);
  finishPieces(pieces, held);
  ASSERT_FALSE(pieces.ranges.empty());
  std::string sent;
  for (const auto& [offset, length] : pieces.ranges) sent.append(held, offset, length);
  EXPECT_EQ(sent, want);
  EXPECT_LT(held.size() + 70000, want.size());  // "a" and "b" share their tail
}

}  // namespace
}  // namespace zedored

#include "json/reader.hpp"

#include "plan/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedored {
namespace {

using namespace std::literals;

// A read's outcome as the tables below state it: the fault and the reader's message.
struct outcome {
  readFault fault = readFault::none;
  std::string message;
  explicit operator bool() const { return fault != readFault::none; }  // true when it failed
};

template <class R>
outcome firstOf(std::string_view text, R& out) {
  outcome o;
  const auto r = readFirst(text, out, &o.fault);
  if (!r.ok()) o.message = r.err().text();
  return o;
}

template <class R>
outcome wholeOf(std::string_view text, R& out) {
  outcome o;
  const auto r = readWhole(text, out, &o.fault);
  if (!r.ok()) o.message = r.err().text();
  return o;
}

// A canonical text of a ticket, so that whole records compare with a readable difference.
std::string show(const textList& l) {
  if (!l) return "null";
  std::string s = "[";
  for (const auto& e : *l) s += "<" + e + ">";
  return s + "]";
}

std::string show(const derodizEequest& t) {
  std::string s = "taskId<" + t.TaskID + "> title<" + t.Title + "> description<" + t.Description +
                  "> criteria" + show(t.AcceptanceCriteria) + " attachments";
  if (!t.Attachments) {
    s += "null";
  } else {
    s += "[";
    for (const auto& a : *t.Attachments) s += "{" + a.Name + "|" + a.URL + "|" + a.MimeType + "}";
    s += "]";
  }
  s += " links" + show(t.Links) + " subdivision<" + t.SubdivisionNote + "> extension<" +
       t.ExtensionNote + "> constraints";
  if (t.Constraints) {
    s += "{" + std::to_string(t.Constraints->MinTasks) + "," +
         std::to_string(t.Constraints->MaxTasks) + "}";
  } else {
    s += "null";
  }
  return s;
}

std::string show(const subTask& t) {
  return "{" + t.Title + "|" + t.Description + "|" + show(t.AcceptanceCriteria) + "|" +
         std::to_string(t.EffortCoefficient) + "}";
}

std::string show(const atomizeAnswer& a) {
  std::string s = "notes<" + a.Notes + "> tasks";
  if (!a.Tasks) return s + "null";
  s += "[";
  for (const auto& t : *a.Tasks) s += show(t);
  return s + "]";
}

derodizEequest ticketWith(void (*set)(derodizEequest&)) {
  derodizEequest t;
  set(t);
  return t;
}

TEST(JsonReaderTicket, FillsEveryField) {
  const std::string body =
      R"({"taskId":"PAY-1","title":"Idempotency","description":"Line 1\nLine 2",
    "acceptanceCriteria":["first","second"],
    "attachments":[{"name":"a.png","url":"https://x/a.png","mimeType":"image/png"}],
    "links":["https://wiki"],"subdivisionNote":"split","extensionNote":"more",
    "constraints":{"minTasks":3,"maxTasks":7}})";
  derodizEequest t;
  ASSERT_FALSE(firstOf(body, t));
  EXPECT_EQ(show(t),
            "taskId<PAY-1> title<Idempotency> description<Line 1\nLine 2> criteria[<first><second>]"
            " attachments[{a.png|https://x/a.png|image/png}] links[<https://wiki>]"
            " subdivision<split> extension<more> constraints{3,7}");
}

struct goodCase {
  std::string text;
  derodizEequest want;
};

TEST(JsonReaderTicket, ReadsValuesAsWritten) {
  const std::vector<goodCase> cases = {
      {"{}", {}},
      {"null", {}},
      {" \t\r\n{ \"title\" : \"x\" } ", ticketWith([](derodizEequest& t) { t.Title = "x"; })},
      {R"({"title":"  a\n\t\"\\\/\b\f\r\u00e9\ud83d\ude00\u0000 "})",
       ticketWith(
           [](derodizEequest& t) { t.Title = "  a\n\t\"\\/\b\f\r\xC3\xA9\xF0\x9F\x98\x80\0 "s; })},
      {R"({"title":"a","title":"b"})", ticketWith([](derodizEequest& t) { t.Title = "b"; })},
      // Case-insensitive and escaped keys; U+212A folds to k, U+017F to s.
      {R"({"TaskId":"1","TITLE":"t","Description":"d","t\u0069tle":"T"})",
       ticketWith([](derodizEequest& t) {
         t.TaskID = "1";
         t.Title = "T";
         t.Description = "d";
       })},
      {"{\"tas\xE2\x84\xAAid\":\"k\",\"\xC5\xBFubdivi\\u017FionNote\":\"s\"}",
       ticketWith([](derodizEequest& t) {
         t.TaskID = "k";
         t.SubdivisionNote = "s";
       })},
      {R"({"tit le":"x","titlex":"y","titl":"z"})", {}},
      // Unknown keys at any depth, with values that look like structure.
      {R"({"priority":{"x":[1,{"title":"no"},-2.5e3,true,false,null],"z":"\"]}"},"title":"t",
          "constraints":{"extra":[[]],"minTasks":1},"attachments":[{"size":12,"name":"n"}]})",
       ticketWith([](derodizEequest& t) {
         t.Title = "t";
         t.Constraints = taskConstraints{1, 0};
         t.Attachments = std::vector<attachment>{{"n", "", ""}};
       })},
      {R"({"constraints":{}})", ticketWith([](derodizEequest& t) { t.Constraints.emplace(); })},
      {R"({"constraints":null,"links":null,"title":null})", {}},
      {R"({"links":[],"acceptanceCriteria":["a",null,"b"]})", ticketWith([](derodizEequest& t) {
         t.Links.emplace();
         t.AcceptanceCriteria = std::vector<std::string>{"a", "", "b"};
       })},
      {R"({"constraints":{"minTasks":-9223372036854775808,"maxTasks":9223372036854775807}})",
       ticketWith([](derodizEequest& t) {
         t.Constraints = taskConstraints{INT64_MIN, INT64_MAX};
       })},
      {R"({"constraints":{"minTasks":-0,"maxTasks":0}})",
       ticketWith([](derodizEequest& t) { t.Constraints.emplace(); })},
  };
  for (const auto& c : cases) {
    derodizEequest t;
    const outcome r = firstOf(c.text, t);
    EXPECT_FALSE(r) << c.text << ": " << r.message;
    EXPECT_EQ(show(t), show(c.want)) << c.text;
    derodizEequest w;
    EXPECT_FALSE(wholeOf(c.text, w)) << c.text;
    EXPECT_EQ(show(w), show(c.want)) << c.text;
  }
}

struct badCase {
  std::string text;
  readFault fault;
};

TEST(JsonReaderTicket, RejectsBadText) {
  const std::vector<badCase> cases = {
      // Well-formed, wrong kind or range.
      {"[]", readFault::kind},
      {R"("x")", readFault::kind},
      {"1", readFault::kind},
      {"true", readFault::kind},
      {R"({"title":1})", readFault::kind},
      {R"({"title":true})", readFault::kind},
      {R"({"title":["x"]})", readFault::kind},
      {R"({"links":{}})", readFault::kind},
      {R"({"links":"x"})", readFault::kind},
      {R"({"links":["a",1]})", readFault::kind},
      {R"({"attachments":[1]})", readFault::kind},
      {R"({"constraints":[]})", readFault::kind},
      {R"({"constraints":{"minTasks":"2"}})", readFault::kind},
      {R"({"constraints":{"minTasks":2.5}})", readFault::kind},
      {R"({"constraints":{"maxTasks":8.0}})", readFault::kind},
      {R"({"constraints":{"maxTasks":2e0}})", readFault::kind},
      {R"({"constraints":{"maxTasks":9223372036854775808}})", readFault::kind},
      {R"({"constraints":{"maxTasks":-9223372036854775809}})", readFault::kind},
      {R"({"constraints":{"maxTasks":true}})", readFault::kind},
      // Not well-formed.
      {R"({"title":"a",})", readFault::syntax},
      {"{,}", readFault::syntax},
      {R"({"a" 1})", readFault::syntax},
      {R"({"a":1 "b":2})", readFault::syntax},
      {R"({"a":[1 2]})", readFault::syntax},
      {R"({"a":[1,]})", readFault::syntax},
      {R"({"a":[}})", readFault::syntax},
      {R"({'a':1})", readFault::syntax},
      {R"({a:1})", readFault::syntax},
      {"{\"title\":\"a\x01\"}", readFault::syntax},
      {"{\"title\":\"a\nb\"}", readFault::syntax},
      {R"({"title":"\x"})", readFault::syntax},
      {R"({"title":"\u12G4"})", readFault::syntax},
      {R"({"a":01})", readFault::syntax},
      {R"({"a":1.})", readFault::syntax},
      {R"({"a":1.e5})", readFault::syntax},
      {R"({"a":1e})", readFault::syntax},
      {R"({"a":+1})", readFault::syntax},
      {R"({"a":.5})", readFault::syntax},
      {R"({"a":-})", readFault::syntax},
      {R"({"a":nul})", readFault::syntax},
      {R"({"a":True})", readFault::syntax},
      {"\xEF\xBB\xBF{}", readFault::syntax},
      {"\f{}", readFault::syntax},
      {"\v{}", readFault::syntax},
      {"{\xC2\xA0}", readFault::syntax},
      {"}", readFault::syntax},
      // Valid so far, then the text ends.
      {"{", readFault::truncated},
      {"  [", readFault::truncated},
      {R"({"title")", readFault::truncated},
      {R"({"title":)", readFault::truncated},
      {R"({"title":"abc)", readFault::truncated},
      {R"({"title":"abc\)", readFault::truncated},
      {R"({"title":"\u12)", readFault::truncated},
      {R"({"a":[1,)", readFault::truncated},
      {R"({"a":{"b":1})", readFault::truncated},
      {R"({"a":tru)", readFault::truncated},
      {R"({"a":-)", readFault::truncated},
      {R"({"a":1.)", readFault::truncated},
      {R"({"a":1e+)", readFault::truncated},
      {R"({"a":12)", readFault::truncated},
      {R"("abc)", readFault::truncated},
      {"nul", readFault::truncated},
  };
  for (const auto& c : cases) {
    derodizEequest t;
    const outcome r = firstOf(c.text, t);
    EXPECT_EQ(r.fault, c.fault) << c.text << ": " << r.message;
    EXPECT_FALSE(r.message.empty()) << c.text;
    derodizEequest w;
    EXPECT_EQ(wholeOf(c.text, w).fault, c.fault) << c.text;
  }
}

TEST(JsonReaderTicket, FixedTextsForEndOfInput) {
  derodizEequest t;
  for (const std::string_view text : {""sv, " \t\r\n "sv}) {
    const outcome first = firstOf(text, t);
    EXPECT_EQ(first.fault, readFault::empty);
    EXPECT_EQ(first.message, "EOF");
    const outcome whole = wholeOf(text, t);
    EXPECT_EQ(whole.fault, readFault::truncated);
    EXPECT_EQ(whole.message, "unexpected EOF");
  }
  for (const std::string_view text : {R"({"title":"abc)"sv, "[1,"sv, " {"sv, R"({"a":tr)"sv}) {
    EXPECT_EQ(firstOf(text, t).message, "unexpected EOF") << text;
    EXPECT_EQ(wholeOf(text, t).message, "unexpected EOF") << text;
  }
}

TEST(JsonReaderTicket, MessagesSayWhatAndWhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"title":"a", x})",
       "invalid character 'x' looking for beginning of object key string at offset 14"},
      {R"({"title":"a\q"})", "invalid character 'q' in string escape code at offset 12"},
      {R"({"a":[1,2}})", "invalid character '}' after array element at offset 9"},
      {R"({"a":tx})", "invalid character 'x' in literal true (expecting 'r') at offset 6"},
      {R"({"constraints":{"minTasks":"2"}})",
       R"(expected number for field "constraints.minTasks", found string at offset 27)"},
      {R"({"constraints":{"maxTasks":2.5}})",
       R"(number 2.5 is not an integer for field "constraints.maxTasks" at offset 27)"},
      {R"({"links":["a",{}]})",
       R"(expected string for field "links[1]", found object at offset 14)"},
      {"  [1]", "expected object, found array at offset 2"},
  };
  for (const auto& [text, message] : cases) {
    derodizEequest t;
    EXPECT_EQ(firstOf(text, t).message, message) << text;
  }
}

TEST(JsonReaderTicket, WrongKindStillFillsTheRestAndReportsTheFirst) {
  derodizEequest t;
  const outcome r = firstOf(
      R"({"title":1,"description":"d","constraints":{"minTasks":"x","maxTasks":4},"links":["l"]})",
      t);
  EXPECT_EQ(r.fault, readFault::kind);
  EXPECT_NE(r.message.find("\"title\""), std::string::npos) << r.message;
  EXPECT_EQ(t.Title, "");
  EXPECT_EQ(t.Description, "d");
  ASSERT_TRUE(t.Constraints);
  EXPECT_EQ(t.Constraints->MaxTasks, 4);
  EXPECT_EQ(t.Links, std::vector<std::string>{"l"});
}

TEST(JsonReaderTicket, MalformedTextFillsNothing) {
  derodizEequest t;
  t.Title = "old";
  t.Links = std::vector<std::string>{"x"};
  const std::string before = show(t);
  for (const std::string_view text :
       {R"({"title":"new","links":null,"description":)"sv, R"({"title":"new","links":[1 2]})"sv,
        R"({"title":"new"} x)"sv}) {
    EXPECT_TRUE(wholeOf(text, t)) << text;
    EXPECT_EQ(show(t), before) << text;
  }
}

TEST(JsonReaderTicket, StreamIgnoresWhatFollowsWholeRejectsIt) {
  for (const std::string_view text :
       {R"({"title":"a"} garbage)"sv, R"({"title":"a"}{"title":"b"})"sv,
        "{\"title\":\"a\"}\n]"sv}) {
    derodizEequest first;
    EXPECT_FALSE(firstOf(text, first)) << text;
    EXPECT_EQ(first.Title, "a");
    derodizEequest whole;
    EXPECT_EQ(wholeOf(text, whole).fault, readFault::trailing) << text;
  }
  derodizEequest t;
  EXPECT_FALSE(wholeOf("{\"title\":\"a\"} \r\n\t", t));
  EXPECT_EQ(firstOf("12]", t).fault, readFault::kind);
}

std::string arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(JsonReaderTicket, NestingLimit) {
  const std::vector<badCase> cases = {
      {R"({"unknown":)" + arrays(9999) + "}", readFault::none},
      {R"({"unknown":)" + arrays(10001) + "}", readFault::tooDeep},
      {arrays(10000), readFault::kind},  // exactly the limit
      {arrays(10001), readFault::tooDeep},
      // Far beyond the limit and unterminated: still a clean failure, not a crashed stack.
      {std::string(1'000'000, '['), readFault::tooDeep},
  };
  for (const auto& c : cases) {
    derodizEequest first;
    const outcome r = firstOf(c.text, first);
    EXPECT_EQ(r.fault, c.fault) << c.text.size();
    EXPECT_EQ(r.message.empty(), c.fault == readFault::none) << r.message;
    derodizEequest whole;
    EXPECT_EQ(wholeOf(c.text, whole).fault, c.fault) << c.text.size();
  }
}

TEST(JsonReaderTicket, TextBecomesValidUTF8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string pad(40, 'p');  // past the 32-byte bulk scan
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80", fffd},
      {"\xC3"
       "A",
       fffd + "A"},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5\x80", fffd + fffd},
      {"\xE2\x82", fffd + fffd},  // cut short by the closing quote
      {"\xE2\x82x", fffd + fffd + "x"},
      {pad + "\xFF" + pad + "\xC3\xA9" + pad, pad + fffd + pad + "\xC3\xA9" + pad},
      {R"(\ud800)", fffd},
      {R"(\udc00x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\ud800\n)", fffd + "\n"},
      {pad + R"(\"\u00e9)" + pad + "\\\\", pad + "\"\xC3\xA9" + pad + "\\"},
  };
  for (const auto& [raw, want] : cases) {
    derodizEequest t;
    const std::string text = "{\"title\":\"" + raw + "\",\"description\":\"d\"}";
    ASSERT_FALSE(firstOf(text, t)) << raw;
    EXPECT_EQ(t.Title, want) << raw;
    EXPECT_EQ(t.Description, "d");
  }
  // Long texts take another path: each case inside a long one at every offset within a 16-byte
  // block, followed by a run of non-ASCII text and escapes, and many in a row.
  const std::string run = "\xd0\xbf\xd0\xbb\xd1\x91\xe6\x9d\xb1\xf0\x9f\x9a\x80";
  for (const auto& [raw, want] : cases) {
    for (std::size_t shift = 0; shift < 17; ++shift) {
      const std::string pad(1100 + shift, 'p');
      derodizEequest t;
      const std::string text = "{\"title\":\"" + pad + raw + run + R"(\\\"q)" + "\"}";
      ASSERT_FALSE(firstOf(text, t)) << raw;
      EXPECT_EQ(t.Title, pad + want + run + "\\\"q") << raw << " at " << shift;
    }
    std::string many;
    std::string manyWant;
    while (many.size() < 3000) {
      many += raw + "q";
      manyWant += want + "q";
    }
    derodizEequest t;
    ASSERT_FALSE(firstOf("{\"description\":\"" + many + "\"}", t)) << raw;
    EXPECT_EQ(t.Description, manyWant) << raw;
  }
}

// Random mixes of plain text, escapes, other scripts and invalid bytes, long enough to outgrow
// their first room: read whole, they must come out as their short pieces read one by one do.
TEST(JsonReaderTicket, LongTextsReadAsTheirPieces) {
  const std::string_view pieces[] = {"plain words ", R"(\n)", R"(\")", R"(\\)", R"(\u00e9)",
                                     R"(\ud83d\ude00)", R"(\ud800x)", "\xe2\x80\x94", "\xd0\xbf",
                                     "\xf0\x9f\x9a\x80", "\xff", "\xe2\x82x", "\xc0\xaf", "<&>",
                                     "0123456789abcdef"};
  std::uint64_t state = 11;
  for (int round = 0; round < 200; ++round) {
    std::string raw;
    std::string want;
    std::string piece;
    const std::size_t size = 1100 + (round * 997) % 20000;
    while (raw.size() < size) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      piece += pieces[(state >> 33) % std::size(pieces)];
      if (piece.size() > 200 || raw.size() + piece.size() >= size) {
        derodizEequest t;
        ASSERT_FALSE(firstOf("{\"title\":\"" + piece + "\"}", t));
        want += t.Title;
        raw += piece;
        piece.clear();
      }
    }
    derodizEequest t;
    ASSERT_FALSE(firstOf("{\"title\":\"" + raw + "\",\"description\":\"d\"}", t)) << round;
    ASSERT_EQ(t.Title, want) << round;
  }
}

TEST(JsonReaderTask, EffortCoefficientIsAnyDouble) {
  const std::vector<std::pair<std::string, double>> good = {
      {"0.1", 0.1},
      {"3", 3.0},
      {"-2.5E+2", -250.0},
      {"0.30000000000000004", 0.1 + 0.2},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0.0},
  };
  for (const auto& [number, want] : good) {
    atomizeAnswer a;
    ASSERT_FALSE(wholeOf(R"({"tasks":[{"effortCoefficient":)" + number + "}]}", a)) << number;
    EXPECT_EQ(a.Tasks->at(0).EffortCoefficient, want) << number;
  }
  for (const std::string_view bad : {"1e400"sv, "-1e400"sv, "\"0.5\""sv, "[]"sv}) {
    atomizeAnswer a;
    EXPECT_EQ(wholeOf(R"({"tasks":[{"effortCoefficient":)" + std::string(bad) + "}]}", a).fault,
              readFault::kind)
        << bad;
  }
}

// A second answer read over the first, as the retry does.
TEST(JsonReaderTask, SecondAnswerReadsOverTheFirst) {
  const std::string first =
      R"({"notes":"n1","tasks":[)"
      R"({"title":"A","description":"a","acceptanceCriteria":["a1","a2"],"effortCoefficient":0.5},)"
      R"({"title":"B","acceptanceCriteria":["b1"],"effortCoefficient":0.5}]})";
  struct mergeCase {
    std::string second;
    std::string want;
  };
  const std::vector<mergeCase> cases = {
      {R"({"tasks":[{"title":"A2"},{"description":"b"}]})",
       "notes<n1> tasks[{A2|a|[<a1><a2>]|0.500000}{B|b|[<b1>]|0.500000}]"},
      {R"({"notes":null,"tasks":[{"title":null,"acceptanceCriteria":["x"]},null]})",
       "notes<n1> tasks[{A|a|[<x>]|0.500000}{B||[<b1>]|0.500000}]"},
      {R"({"tasks":[{"effortCoefficient":1}]})", "notes<n1> tasks[{A|a|[<a1><a2>]|1.000000}]"},
      {R"({"tasks":[{},{},{"title":"C"}]})",
       "notes<n1> tasks[{A|a|[<a1><a2>]|0.500000}{B||[<b1>]|0.500000}{C||null|0.000000}]"},
      {R"({"tasks":null})", "notes<n1> tasksnull"},
      {R"({"tasks":[]})", "notes<n1> tasks[]"},
      {R"({"tasks":[{"acceptanceCriteria":[]},{"acceptanceCriteria":null}],"notes":"n2"})",
       "notes<n2> tasks[{A|a|[]|0.500000}{B||null|0.500000}]"},
      {R"({"tasks":[{"acceptanceCriteria":["z"]}]})", "notes<n1> tasks[{A|a|[<z>]|0.500000}]"},
      {R"({"tasks":[{"title":"X"}],"notes":)",
       "notes<n1> tasks[{A|a|[<a1><a2>]|0.500000}"
       "{B||[<b1>]|0.500000}]"},
  };
  for (const auto& c : cases) {
    atomizeAnswer a;
    ASSERT_FALSE(wholeOf(first, a));
    (void)wholeOf(c.second, a);
    EXPECT_EQ(show(a), c.want) << c.second;
  }
}

TEST(JsonReaderTask, ExtendAnswerKeepsTaskOnNull) {
  extendAnswer e;
  ASSERT_FALSE(wholeOf(
      R"({"task":{"title":"T","description":"D","effortCoefficient":1.5},"notes":"n"})", e));
  ASSERT_FALSE(wholeOf(R"({"task":null,"notes":null})", e));
  EXPECT_EQ(show(e.Task), show(subTask{"T", "D", std::nullopt, 1.5, {}}));
  EXPECT_EQ(e.Notes, "n");
  ASSERT_FALSE(wholeOf(R"({"Task":{"Title":"T2"}})", e));
  EXPECT_EQ(show(e.Task), show(subTask{"T2", "D", std::nullopt, 1.5, {}}));
  EXPECT_EQ(wholeOf(R"({"task":[]})", e).fault, readFault::kind);
}

}  // namespace
}  // namespace zedored

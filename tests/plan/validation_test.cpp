/*
 * Checks how raw model text becomes a usable answer: stripFences cuts the JSON out of surrounding
 * prose, then the validators parse it into a caller's struct and report failures as errors with a
 * kind and a text. The struct is filled in place, so what one call leaves there can be seen by the
 * next.
 */
#include <gtest/gtest.h>

#include "plan/prompts.hpp"

namespace zedored {
namespace {

TEST(StripFences, Table) {
  // The cut runs from the first opening brace to the last closing one without matching pairs,
  // which is why the fourth row keeps its middle words. With no such span, as in the fifth row,
  // only outer whitespace goes.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Here: {\"a\":{\"b\":2}} done", "{\"a\":{\"b\":2}}"},
      {"  no braces here \n", "no braces here"},
      {"{\"a\":1} and then } more", "{\"a\":1} and then }"},
      {"} before {", "} before {"},
      {"\xe2\x80\x83{\"x\":1}\xc2\xa0", "{\"x\":1}"},  // Unicode spaces trimmed
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(stripFences(in), want) << in;
}

TEST(Validators, AtomizeAnswers) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"tasks":[{"title":"a","effortCoefficient":0.5}],"notes":"n"})", ""},
      {R"({"tasks":[{"title":"a","effortCoefficient":7}]})", ""},  // the sum is fixed later
      {R"({"tasks":[],"notes":"n"})", "no tasks in response"},
      {R"({"notes":"n"})", "no tasks in response"},
      {R"({"tasks":[{"title":"","effortCoefficient":0.5}]})", "invalid task entry"},
      {R"({"tasks":[{"title":"a","effortCoefficient":0}]})", "invalid task entry"},
      {R"({"tasks":[{"title":"a","effortCoefficient":-1}]})", "invalid task entry"},
  };
  for (const auto& [in, want] : rows) {
    atomizeAnswer a;
    const auto r = validateAtomize(in, a);
    // An empty want stands for success, since err() is read only when the result is not ok.
    EXPECT_EQ(r.ok() ? std::string() : r.err().text(), want) << in;
    if (!r.ok()) {
      EXPECT_EQ(r.err().kind(), errorKind::invalidAnswer) << in;
    }
  }
  atomizeAnswer a;
  EXPECT_FALSE(validateAtomize("not json", a).ok());
  EXPECT_EQ(validateAtomize("not json", a).err().kind(), errorKind::invalidAnswer);
}

TEST(Validators, SecondAnswerReadsOverTheFirst) {
  atomizeAnswer a;
  EXPECT_FALSE(
      validateAtomize(R"({"tasks":[{"title":"a","effortCoefficient":0}],"notes":"first"})", a).ok());
  // This task has no title of its own and passes only because the rejected first answer left "a"
  // in the same slot. The notes survive in the same way.
  EXPECT_TRUE(validateAtomize(R"({"tasks":[{"effortCoefficient":0.4}]})", a).ok());
  ASSERT_EQ(a.Tasks->size(), 1u);
  EXPECT_EQ((*a.Tasks)[0].Title, "a");
  EXPECT_EQ(a.Notes, "first");
}

TEST(Validators, ExtendAnswers) {
  extendAnswer e;
  EXPECT_EQ(validateExtend(R"({"task":{"title":""}})", e).err().text(), "no task in response");
  // The fence has no language tag or newline, and an effort of 9 is kept as it is although the
  // extend prompt asks for at most 2.
  EXPECT_TRUE(validateExtend(R"(```{"task":{"title":"x","effortCoefficient":9}}```)", e).ok());
  EXPECT_DOUBLE_EQ(e.Task.EffortCoefficient, 9);
}

}  // namespace
}  // namespace zedored

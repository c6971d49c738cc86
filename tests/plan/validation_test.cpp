#include <gtest/gtest.h>

#include "plan/prompts.hpp"

namespace zedored {
namespace {

TEST(StripFences, Table) {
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
    const error e = validateAtomize(in, a);
    EXPECT_EQ(e.text(), want) << in;
  }
  atomizeAnswer a;
  EXPECT_TRUE(validateAtomize("not json", a));
}

TEST(Validators, SecondAnswerReadsOverTheFirst) {
  atomizeAnswer a;
  EXPECT_TRUE(validateAtomize(R"({"tasks":[{"title":"a","effortCoefficient":0}],"notes":"first"})", a));
  EXPECT_FALSE(validateAtomize(R"({"tasks":[{"effortCoefficient":0.4}]})", a));
  ASSERT_EQ(a.Tasks->size(), 1u);
  EXPECT_EQ((*a.Tasks)[0].Title, "a");
  EXPECT_EQ(a.Notes, "first");
}

TEST(Validators, ExtendAnswers) {
  extendAnswer e;
  EXPECT_EQ(validateExtend(R"({"task":{"title":""}})", e).text(), "no task in response");
  EXPECT_FALSE(validateExtend(R"(```{"task":{"title":"x","effortCoefficient":9}}```)", e));
  EXPECT_DOUBLE_EQ(e.Task.EffortCoefficient, 9);
}

TEST(ProviderReplies, Decoding) {
  auto chat = decodeChatCompletion(R"({"choices":[{"message":{"content":"hi"}}]})");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(*chat, "hi");
  EXPECT_EQ(decodeChatCompletion(R"({"choices":[]})").err().text(), "no choices in response");
  EXPECT_EQ(*decodeChatCompletion(R"({"choices":[{"message":{"content":null}}]})"), "");
  EXPECT_EQ(decodeChatCompletion("oops").err().text().rfind("decode chat completion: ", 0), 0u);

  auto native = decodeMessagesReply(
      R"({"content":[{"type":"thinking","text":"x"},{"type":"text","text":"answer"}]})");
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(*native, "answer");
  EXPECT_EQ(decodeMessagesReply(R"({"content":[{"type":"tool_use"}]})").err().text(),
            "no text content in response");
  EXPECT_EQ(decodeMessagesReply("[").err().text().rfind("decode messages response: ", 0), 0u);
}

TEST(ProviderReplies, StatusErrorCutsAt300CodePoints) {
  EXPECT_EQ(statusError(401, "{\"error\":\"bad key\"}"),
            "llm api status 401: {\"error\":\"bad key\"}");
  std::string body;
  for (int i = 0; i < 400; ++i) body += "\xc3\xa9";
  EXPECT_EQ(statusError(500, body), "llm api status 500: " + body.substr(0, 600));
  EXPECT_EQ(statusError(500, std::string(299, 'a') + "\xff\xff"),
            "llm api status 500: " + std::string(299, 'a') + "\xff");
}

}  // namespace
}  // namespace zedored

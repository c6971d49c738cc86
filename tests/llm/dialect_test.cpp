// The provider dialects without sockets: the requests they write and the replies they read.
#include "llm/dialect.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>

#include "plan/prompts.hpp"

namespace zedored {
namespace {

// The addresses are compared, so chooseDialect must return a reference to one of the two shared
// objects, not a copy. The match is exact: "Anthropic" with a capital or "anthropic " with a
// trailing space falls to the OpenAI dialect without an error.
TEST(Dialects, ChosenByExactStyle) {
  EXPECT_EQ(&chooseDialect("anthropic"), &nativeDialect);
  for (const char* style : {"openai", "Anthropic", "", "anthropic "}) {
    EXPECT_EQ(&chooseDialect(style), &openAIDialect) << style;
  }
}

TEST(Dialects, RequestsCarryPathHeadersAndCredentialApart) {
  config cfg;
  cfg.baseURL = "http://h:1/v1";
  cfg.apiKey = "k";
  cfg.model = "m";
  using headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const dialect* d;
    const char* url;
    headers plain;
    headers credential;
    std::string body;
  } rows[] = {
      {&openAIDialect, "http://h:1/v1/chat/completions", {{"Content-Type", "application/json"}},
       {{"Authorization", "Bearer k"}},
       R"({"max_tokens":4096,"messages":[{"content":"sys","role":"system"},)"
       R"({"content":"usr","role":"user"}],"model":"m"})"},
      {&nativeDialect, "http://h:1/v1/messages",
       {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}},
       {{"x-api-key", "k"}},
       R"({"max_tokens":4096,"messages":[{"content":"usr","role":"user"}],"model":"m",)"
       R"("system":"sys"})"},
  };
  auto pairs = [](const std::vector<httpHeader>& hs) {
    headers out;
    for (const auto& h : hs) out.emplace_back(h.name, h.value);
    return out;
  };
  for (const auto& r : rows) {
    const httpRequest req = r.d->buildRequest(cfg, "sys", "usr");
    EXPECT_EQ(req.method, "POST") << r.d->name;
    EXPECT_EQ(req.url, r.url);
    EXPECT_EQ(pairs(req.headers), r.plain) << r.d->name;
    EXPECT_EQ(pairs(req.credentialHeaders), r.credential) << r.d->name;
    EXPECT_EQ(req.body, r.body) << r.d->name;
  }
}

TEST(Dialects, RequestBodies) {
  EXPECT_EQ(openAIRequestBody("m", "s<", "u"),
            "{\"max_tokens\":4096,\"messages\":[{\"content\":\"s\\u003c\",\"role\":\"system\"},"
            "{\"content\":\"u\",\"role\":\"user\"}],\"model\":\"m\"}");
  EXPECT_EQ(nativeRequestBody("m", "s", "u"),
            "{\"max_tokens\":4096,\"messages\":[{\"content\":\"u\",\"role\":\"user\"}],"
            "\"model\":\"m\",\"system\":\"s\"}");
}

// Held to a shape, each dialect's body is its plain body with the members that carry the shape
// added in key order: a forced tool natively, a JSON-schema response format otherwise.
TEST(Dialects, StructuredBodies) {
  // The third value is JSON text that goes into the body as it is: {"type":"object"} must appear
  // there as a nested object, not as a quoted string.
  const answerShape shape{"plan_x", "Reports x.", R"({"type":"object"})"};
  // tool_choice names the one tool that the tools array declares, so the two names must stay
  // equal. In key order tool_choice comes before tools, because '_' (0x5F) sorts before 's'
  // (0x73).
  EXPECT_EQ(nativeStructuredBody("m", "s", "u", shape),
            R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"}],"model":"m",)"
            R"("system":"s","tool_choice":{"name":"plan_x","type":"tool"},)"
            R"("tools":[{"description":"Reports x.","input_schema":{"type":"object"},)"
            R"("name":"plan_x"}]})");
  EXPECT_EQ(openAIStructuredBody("m", "s", "u", shape),
            R"({"max_tokens":4096,"messages":[{"content":"s","role":"system"},)"
            R"({"content":"u","role":"user"}],"model":"m","response_format":{"json_schema":)"
            R"({"description":"Reports x.","name":"plan_x","schema":{"type":"object"}},)"
            R"("type":"json_schema"}})");
  config cfg;
  cfg.baseURL = "http://h:1/v1";
  cfg.apiKey = "k";
  cfg.model = "m";
  for (const dialect* d : {&openAIDialect, &nativeDialect}) {
    const httpRequest plain = d->buildRequest(cfg, "s", "u");
    const httpRequest held = d->buildStructured(cfg, "s", "u", shape);
    EXPECT_EQ(held.url, plain.url) << d->name;
    EXPECT_EQ(held.headers.size(), plain.headers.size()) << d->name;
    // Index 0 needs at least one credential header; with apiKey set, either dialect writes exactly
    // one.
    EXPECT_EQ(held.credentialHeaders[0].value, plain.credentialHeaders[0].value) << d->name;
    EXPECT_EQ(held.body, d == &nativeDialect ? nativeStructuredBody("m", "s", "u", shape)
                                             : openAIStructuredBody("m", "s", "u", shape));
  }
}

// The plan's shapes are JSON Schemas of objects, as a tool's input schema must be.
TEST(Dialects, PlanShapesAreObjectSchemas) {
  for (const answerShape* s : {&splitShape, &extensionShape}) {
    const auto v = boost::json::parse(s->schema);
    EXPECT_EQ(v.at("type"), "object") << s->name;
    EXPECT_FALSE(s->description.empty());
    for (const char c : s->name) {
      // The name becomes the tool's name or the JSON schema's name in the request, hence the
      // narrow character set. The cast is needed because std::isalnum is undefined for negative
      // char values other than EOF.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << s->name;
    }
  }
}

// A structured native reply: the tool's input as JSON text, else a text block.
TEST(ProviderReplies, ToolUseInput) {
  const struct {
    const char* body;
    const char* answer;  // nullptr: an error
  } rows[] = {
      {R"({"content":[{"type":"tool_use","id":"t","name":"plan_split","input":{"tasks":[{"title":"A"}],"notes":"n"}}]})",
       R"({"tasks":[{"title":"A"}],"notes":"n"})"},
      {R"({"content":[{"type":"text","text":"first"},{"type":"tool_use","input":{"a":1}}]})",
       R"({"a":1})"},
      {R"({"content":[{"type":"text","text":"{\"a\":2}"}]})", R"({"a":2})"},
      {R"({"content":[{"type":"tool_use"}]})", nullptr},
      {R"({"content":"x"})", nullptr},
  };
  for (const auto& row : rows) {
    // A tool_use block wins even after a text block, as the second row shows, and a text block
    // serves when there is no tool call. A tool_use block without input is an error, as is content
    // that is not an array.
    const auto text = decodeMessagesToolReply(row.body);
    ASSERT_EQ(text.ok(), row.answer != nullptr) << row.body;
    if (row.answer != nullptr) {
      EXPECT_EQ(*text, row.answer);
    } else {
      EXPECT_EQ(text.err().kind(), errorKind::transport);
    }
  }
  // The loop above passes no facts pointer; given one, the same call also fills in usage, model
  // and id. An empty object as input is still an answer.
  replyFacts f;
  ASSERT_TRUE(decodeMessagesToolReply(R"({"id":"msg_1","model":"m","content":[{"type":"tool_use",)"
                                      R"("input":{}}],"usage":{"input_tokens":3,"output_tokens":4}})",
                                      &f)
                  .ok());
  EXPECT_EQ(f.usage.input, 3u);
  EXPECT_EQ(f.usage.output, 4u);
  EXPECT_EQ(f.model, "m");
  EXPECT_EQ(f.id, "msg_1");
}

TEST(ProviderReplies, Decoding) {
  auto chat = decodeChatCompletion(R"({"choices":[{"message":{"content":"hi"}}]})");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(*chat, "hi");
  EXPECT_EQ(decodeChatCompletion(R"({"choices":[]})").err().text(), "no choices in response");
  EXPECT_EQ(*decodeChatCompletion(R"({"choices":[{"message":{"content":null}}]})"), "");
  EXPECT_EQ(decodeChatCompletion("oops").err().text().rfind("decode chat completion: ", 0), 0u);

  // The thinking block also has a text member, so the block's type must decide: taking the first
  // text found would return "x".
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
  // The repeated character is two bytes in UTF-8, so all 400 take 800 bytes and the first 300 take
  // 600. Cutting at 300 bytes would lose half of the permitted text.
  EXPECT_EQ(statusError(500, body), "llm api status 500: " + body.substr(0, 600));
  // A byte that is not valid UTF-8 counts as one code point and is passed on unchanged: 299
  // letters and the first 0xFF make 300, and the second 0xFF is cut.
  EXPECT_EQ(statusError(500, std::string(299, 'a') + "\xff\xff"),
            "llm api status 500: " + std::string(299, 'a') + "\xff");
}

TEST(ProviderReplies, FullReplyShapes) {
  // Members the decoder has no use for, such as index, finish_reason or a usage of another form,
  // must not disturb it. The content is unescaped once, so the plan's JSON comes out ready to
  // parse.
  auto chat = decodeChatCompletion(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"{\"tasks\":[]}"},"finish_reason":"stop"}],"usage":{"n":1}})");
  ASSERT_TRUE(chat.ok()) << chat.err().text();
  EXPECT_EQ(*chat, R"({"tasks":[]})");
  auto msg = decodeMessagesReply(
      R"({"content":[{"type":"thinking","text":"hm"},{"type":"text","text":"ok"}],)"
      R"("stop_reason":"end_turn"})");
  ASSERT_TRUE(msg.ok()) << msg.err().text();
  EXPECT_EQ(*msg, "ok");
  auto wrong = decodeMessagesReply(R"({"content":"ok"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.err().text().find("expected array"), std::string::npos) << wrong.err().text();
  // The provider, not the model, got these wrong: not a kind the planner retries.
  EXPECT_EQ(wrong.err().kind(), errorKind::transport);
}

// Both dialects' usage, the native cache counts folded into input; a usage of a form nobody
// expects costs the count, never the answer.
TEST(ProviderReplies, TokenUsage) {
  // The chat row expects 120, not 220, because prompt_tokens already includes the 100 cached ones.
  // The native counts are separate and add up: 20 + 7 + 100 = 127. A string, a negative number or
  // a number written as 1.5e3 counts as 0.
  const struct {
    const char* name;
    const dialect& d;
    const char* body;
    bool answers;
    std::uint64_t input;
    std::uint64_t output;
  } rows[] = {
      {"chat", openAIDialect,
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":120,)"
       R"("completion_tokens":30,"total_tokens":150,"prompt_tokens_details":{"cached_tokens":100}}})",
       true, 120, 30},
      {"native with cache", nativeDialect,
       R"({"content":[{"type":"text","text":"a"}],"usage":{"input_tokens":20,"output_tokens":30,)"
       R"("cache_creation_input_tokens":7,"cache_read_input_tokens":100}})",
       true, 127, 30},
      {"native, cache fields null", nativeDialect,
       R"({"content":[{"type":"text","text":"a"}],"usage":{"input_tokens":20,"output_tokens":3,)"
       R"("cache_creation_input_tokens":null}})",
       true, 20, 3},
      {"no usage", openAIDialect, R"({"choices":[{"message":{"content":"a"}}]})", true, 0, 0},
      {"usage not an object", openAIDialect,
       R"({"choices":[{"message":{"content":"a"}}],"usage":"n/a"})", true, 0, 0},
      {"counts of other kinds", nativeDialect,
       R"({"content":[{"type":"text","text":"a"}],"usage":{"input_tokens":"20",)"
       R"("output_tokens":-3,"cache_read_input_tokens":1.5e3}})",
       true, 0, 0},
      {"counted even without text", nativeDialect,
       R"({"content":[],"usage":{"input_tokens":9,"output_tokens":0}})", false, 9, 0},
  };
  for (const auto& row : rows) {
    replyFacts f;
    const auto text = row.d.decodeReply(row.body, &f);
    EXPECT_EQ(text.ok(), row.answers) << row.name;
    if (text.ok()) {
      EXPECT_EQ(*text, "a") << row.name;
    }
    // Checked outside the condition, because the counts must be filled in even when decoding ends
    // in an error: the row without text still reports 9 input tokens.
    EXPECT_EQ(f.usage.input, row.input) << row.name;
    EXPECT_EQ(f.usage.output, row.output) << row.name;
  }
}

// The model and the response id a reply names, in both dialects; of another kind they are
// skipped, never the answer with them.
TEST(ProviderReplies, ModelAndResponseId) {
  const struct {
    const char* name;
    const dialect& d;
    const char* body;
    const char* model;
    const char* id;
  } rows[] = {
      {"chat", openAIDialect,
       R"({"id":"chatcmpl-9x","model":"gpt-x-2026","choices":[{"message":{"content":"a"}}]})",
       "gpt-x-2026", "chatcmpl-9x"},
      {"native", nativeDialect,
       R"({"id":"msg_01A","type":"message","model":"claude-z","content":[{"type":"text","text":"a"}]})",
       "claude-z", "msg_01A"},
      {"escaped", openAIDialect, R"({"id":"a\"b\u0001","choices":[{"message":{"content":"a"}}]})",
       "", "a\"b\x01"},
      {"absent", nativeDialect, R"({"content":[{"type":"text","text":"a"}]})", "", ""},
      {"other kinds", openAIDialect,
       R"({"id":42,"model":{"name":"m"},"choices":[{"message":{"content":"a"}}]})", "", ""},
      {"null", nativeDialect, R"({"id":null,"model":null,"content":[{"type":"text","text":"a"}]})",
       "", ""},
  };
  for (const auto& row : rows) {
    replyFacts f;
    const auto text = row.d.decodeReply(row.body, &f);
    ASSERT_TRUE(text.ok()) << row.name << ": " << text.err().text();
    EXPECT_EQ(*text, "a") << row.name;
    EXPECT_EQ(f.model, row.model) << row.name;
    EXPECT_EQ(f.id, row.id) << row.name;
  }
}

}  // namespace
}  // namespace zedored

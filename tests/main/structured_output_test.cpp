// Answers held to a schema (LLM_STRUCTURED_OUTPUT=on) through the binary against the mock: each
// dialect's request carries the plan's shape, the answer comes back through the service's own
// checks and corrective retry, and a provider refusing the shape gets plain requests instead.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;
namespace json = boost::json;

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

void script(modelSetup& s, const std::string& answers, bool refuse = false) {
  const auto r = request(s.mock.port, "POST", "/_mock/script",
                         std::string("{\"refuseStructured\":") + (refuse ? "true" : "false") +
                             ",\"answers\":" + answers + "}");
  ASSERT_EQ(r.status, 200) << r.body;
}

const std::string extendTicket =
    R"({"title":"Login","description":"Add SSO","extensionNote":"SAML"})";
const std::string goodExtension =
    R"({"task":{"title":"Ext","description":"d","effortCoefficient":0.5},"notes":"ext notes"})";

TEST(StructuredOutput, EachDialectAsksForThePlansShape) {
  const struct {
    const char* name;
    const char* style;
    const char* path;
    std::string answers;
    std::string notes;      // of the plan, from the model
    std::string shapeHead;  // what each call's body carries
    int calls;
  } rows[] = {
      {"native split from the tool's input", "anthropic", "/v1/atomize",
       "[" + textAnswer(goodSplit) + "]", "model notes",
       R"("tool_choice":{"name":"plan_split","type":"tool"},"tools":[{"description":)", 1},
      {"native extension", "anthropic", "/v1/extend", "[" + textAnswer(goodExtension) + "]",
       "ext notes", R"("tool_choice":{"name":"plan_extension","type":"tool"})", 1},
      {"native, an input that does not fit gets the corrective retry", "anthropic", "/v1/atomize",
       "[" + textAnswer("not json") + "," + textAnswer(goodSplit) + "]", "model notes",
       R"("input_schema":{"properties":{"notes")", 2},
      {"OpenAI-compatible split from schema-bound content", "openai", "/v1/atomize",
       "[" + textAnswer(goodSplit) + "]", "model notes",
       R"("response_format":{"json_schema":{"description":)", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    modelSetup s(envVars{{"LLM_STRUCTURED_OUTPUT", "on"}, {"LLM_API_STYLE", row.style}});
    script(s, row.answers);
    const auto r = s.post(row.path, std::string(row.path) == "/v1/extend" ? extendTicket : ticket);
    EXPECT_TRUE(has(r.body, "\"model\":\"test-model\",\"notes\":\"" + row.notes + "\"")) << r.body;
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(row.calls));
    for (const auto& c : calls) {
      const std::string body(c.at("body").as_string());
      EXPECT_TRUE(has(body, row.shapeHead)) << body;
      EXPECT_TRUE(json::parse(body).is_object());
    }
  }
}

// A provider without the feature answers 400 naming the field: the call is made again plainly
// and the plan still comes from the model; the model is asked plainly from then on, and standard
// error says so once.
TEST(StructuredOutput, ARefusalIsAnsweredWithPlainRequests) {
  for (const char* style : {"anthropic", "openai"}) {
    SCOPED_TRACE(style);
    modelSetup s(envVars{{"LLM_STRUCTURED_OUTPUT", "on"}, {"LLM_API_STYLE", style}});
    script(s, "[" + textAnswer(goodSplit) + "]", true);
    for (int i = 0; i < 2; ++i) {
      const auto r = s.post("/v1/atomize", ticket);
      EXPECT_TRUE(has(r.body, "\"model\":\"test-model\",\"notes\":\"model notes\"")) << r.body;
    }
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 3u);
    const char* field =
        std::string(style) == "anthropic" ? "\"tool_choice\"" : "\"response_format\"";
    const bool shaped[] = {true, false, false};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(has(std::string(calls[i].at("body").as_string()), field), shaped[i]) << i;
    }
    EXPECT_TRUE(s.svc->proc->waitStderr(
        "zedored: model test-model refused answers held to a schema (llm api status 400: "));
  }
}

}  // namespace

// Both planning endpoints on the deterministic path, through the real binary.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/texts.hpp"
#include "json/writer.hpp"
#include "main/replies.hpp"
#include "plan/fallback.hpp"
#include "plan/normalize.hpp"
#include "plan/planner.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace testsupport;

// Drives the two planning endpoints of a running service over HTTP and checks status, headers and
// body, mostly byte for byte. One service process serves the whole suite: it starts before the
// first test and is deleted after the last, so the tests share it and a crash in one shows up in
// those that follow. Simple cases go through post; cases about connection reuse, closing or
// protocol version write raw requests on a rawConnection. Short replies are compared with
// literals, while longSplitCase computes its expected reply in the test process with the planning
// functions it links.
class planningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new zedoredProcess(); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static httpResponse post(const std::string& path, const std::string& body) {
    return request(svc->port, "POST", path, body);
  }
  static zedoredProcess* svc;
  // A deterministic split of a ticket whose description has size bytes, over every framing.
  void longSplitCase(std::size_t size);
};
zedoredProcess* planningTest::svc = nullptr;

TEST_F(planningTest, AtomizeDefaultPlanExactly) {
  const auto r = post("/v1/atomize", R"({"title":"Login & <SSO>","description":"Add SSO."})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::string want =
      "{\"model\":\"offline-fallback\",\"notes\":\"Deterministic split (no "
      "ANTHROPIC_API_KEY configured).\",\"tasks\":[";
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) want += ",";
    want += "{\"title\":\"Login \\u0026 \\u003cSSO\\u003e \xe2\x80\x94 part " + std::to_string(i) +
            " of 5\",\"description\":\"Deterministic offline split " + std::to_string(i) +
            "/5 of:\\n\\nAdd SSO.\",\"acceptanceCriteria\":[],\"effortCoefficient\":0.2}";
  }
  want += "]}\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(planningTest, AtomizeBounds) {
  // Each row gives raw JSON for constraints and the shares expected. The first task absorbs the
  // rounding: seven tasks get 0.1429 six times, which is 0.8574, leaving 0.1426. Crossed bounds 5
  // and 3 give three tasks, a lone minimum of 10 gives eight, and zero or negative bounds give the
  // same five as no bounds.
  const struct {
    const char* constraints;
    std::vector<std::string> shares;
  } rows[] = {
      {R"({"minTasks":5,"maxTasks":3})", {"0.3334", "0.3333", "0.3333"}},
      {R"({"minTasks":10})", std::vector<std::string>(8, "0.125")},
      {R"({"minTasks":0,"maxTasks":-4})", std::vector<std::string>(5, "0.2")},
      {R"({"minTasks":1,"maxTasks":1})", {"1"}},
      {R"({"minTasks":6,"maxTasks":8})",
       {"0.1426", "0.1429", "0.1429", "0.1429", "0.1429", "0.1429", "0.1429"}},
      {"{}", std::vector<std::string>(5, "0.2")},
      {"null", std::vector<std::string>(5, "0.2")},
  };
  for (const auto& row : rows) {
    const auto r = post("/v1/atomize", std::string("{\"constraints\":") + row.constraints + "}");
    ASSERT_EQ(r.status, 200) << row.constraints;
    std::vector<std::string> got;
    // Collects the shares as text, so number formatting is checked too. The key with its quotes
    // and colon is 20 characters, and reading up to the next brace relies on the coefficient being
    // the last field of a task.
    for (std::size_t p = 0; (p = r.body.find("\"effortCoefficient\":", p)) != std::string::npos;) {
      p += 20;
      got.push_back(r.body.substr(p, r.body.find('}', p) - p));
    }
    EXPECT_EQ(got, row.shares) << row.constraints;
  }
}

TEST_F(planningTest, EmptyObjectAndTrailingBytes) {
  auto r = post("/v1/atomize", "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"title\":\" \xe2\x80\x94 part 1 of 5\""), std::string::npos);
  // Only the first complete JSON value counts; whatever follows it is ignored.
  r = post("/v1/atomize", "{\"title\":\"A\"} trailing garbage [[[");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"title\":\"A \xe2\x80\x94 part 1 of 5\""), std::string::npos);
}

TEST_F(planningTest, BadBodies) {
  // An empty message means only the status and the error prefix are checked. Blank input gives
  // "EOF", a value cut short gives "unexpected EOF", and 8.0 is refused as a bound even though it
  // is whole.
  const std::pair<std::string, std::string> rows[] = {
      {"", "EOF"},
      {"  \n ", "EOF"},
      {"{\"title\":\"x\"", "unexpected EOF"},
      {"[1,2]", ""},
      {"{\"constraints\":{\"minTasks\":2.5}}", ""},
      {"{\"constraints\":{\"maxTasks\":8.0}}", ""},
      {"{\"constraints\":{\"minTasks\":\"2\"}}", ""},
      {"{\"title\":5}", ""},
      {"{\"title\" 5}", ""},
  };
  for (const auto& [body, message] : rows) {
    // These bodies carry no extensionNote either, so on the extend path they also show that parse
    // errors are reported before the missing note.
    for (const char* path : {"/v1/atomize", "/v1/extend"}) {
      const auto r = post(path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.body.rfind("{\"error\":{\"code\":\"bad_request\",\"message\":\"", 0), 0u)
          << r.body;
      if (!message.empty()) {
        EXPECT_EQ(r.body,
                  "{\"error\":{\"code\":\"bad_request\",\"message\":\"" + message + "\"}}\n");
      }
    }
  }
}

TEST_F(planningTest, BrokenLiteralIsASyntaxErrorNotACutOff) {
  // The brace stands where the last letter of null belongs, so the input is wrong at that byte
  // rather than too short.
  const auto r = post("/v1/atomize", "nul}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("unexpected EOF"), std::string::npos) << r.body;
}

TEST_F(planningTest, BodyLimit) {
  // Exactly at the limit and complete: accepted. One byte more that the value needs: refused.
  const std::string pad(4194304 - 16, 'a');
  std::string fits = "{\"title\":\"" + pad + "\"}";
  // The JSON is 4194300 bytes: the padding plus 12 bytes of syntax. Four spaces bring the body to
  // exactly 4194304.
  fits.resize(4194304, ' ');
  auto r = post("/v1/atomize", fits);
  EXPECT_EQ(r.status, 200);

  // The title alone fills the limit, so the closing quote and brace lie beyond it and the value
  // cannot be completed within the allowed bytes.
  const std::string over = "{\"title\":\"" + std::string(4194304, 'a') + "\"}";
  rawConnection c(svc->port);
  c.send("POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(over.size()) +
         "\r\n\r\n" + over);
  auto big = c.read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(
      big->body,
      "{\"error\":{\"code\":\"bad_request\",\"message\":\"http: request body too large\"}}\n");
  EXPECT_EQ(big->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(planningTest, HugeBoundsAreCapped) {
  const auto r =
      post("/v1/atomize",
           R"({"title":"T","constraints":{"minTasks":1000000000,"maxTasks":1000000000}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Task count capped at 10000 to bound the reply size."), std::string::npos);
  // The last title shows that all 10000 tasks were written, not just that the note was added.
  EXPECT_NE(r.body.find("part 10000 of 10000"), std::string::npos);
}

TEST_F(planningTest, LargeRealTicket) {
  std::ifstream f(std::string(TICKETS_DIR) + "/large-1mib.json", std::ios::binary);
  ASSERT_TRUE(f) << "the build writes the tickets into " << TICKETS_DIR;
  std::stringstream ss;
  ss << f.rdbuf();
  const auto r = post("/v1/atomize", ss.str());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"model\":\"offline-fallback\"", 0), 0u);
  // Every task carries the whole description, sent from one escaped copy.
  const auto ticket = boost::json::parse(ss.str()).as_object();
  const auto reply = boost::json::parse(r.body).as_object();
  const auto& tasks = reply.at("tasks").as_array();
  // Without this the loop below would pass on an empty task list.
  ASSERT_GE(tasks.size(), 2u);
  for (const auto& t : tasks) {
    const std::string_view got = t.at("description").as_string();
    // A suffix check, because each task puts its own split heading before the ticket's
    // description.
    EXPECT_TRUE(got.ends_with(std::string_view(ticket.at("description").as_string())));
  }
}

// A split of a long ticket lists its repeats, as ranges of the body or (past sealedBlockMinimum)
// of a shared block of escaped text: the bytes must be those of the reply written as one string,
// over keep-alive and HTTP/1.0 alike, and a client leaving in the middle of it costs only its own
// connection.
TEST_F(planningTest, LongSplitRepliesAreTheWholeBodyByteForByte) {
  for (const std::size_t size : {std::size_t{400'000}, zedored::sealedBlockMinimum + 1000}) {
    SCOPED_TRACE(size);
    // A failed ASSERT inside the helper returns only from the helper, so the other size still
    // runs.
    longSplitCase(size);
  }
}

// The expected reply comes from the same planning code the service uses, so this checks how the
// reply is sent, not whether the plan is right; the literal comparisons in the other tests cover
// the text.
void planningTest::longSplitCase(std::size_t size) {
  std::string description;
  while (description.size() < size) {
    // Each piece carries its own offset (0, 40, 81 and so on), so a range that is shifted or sent
    // twice changes the bytes. Whole pieces are appended, so the text may run slightly past size
    // but never cuts a UTF-8 sequence.
    description += "Step <" + std::to_string(description.size()) +
                   "> & \"quote\"\n\t\xe2\x80\x94 \xe2\x80\xa8 \xf0\x9f\x98\x80 caf\xc3\xa9. ";
  }
  boost::json::object t;
  t["title"] = "Big & <long>";
  t["description"] = description;
  t["acceptanceCriteria"] = boost::json::array{"first", "second"};
  t["constraints"] = boost::json::object{{"minTasks", 3}, {"maxTasks", 6}};
  const std::string ticketText = boost::json::serialize(t);

  zedored::derodizEequest ticket;
  ASSERT_TRUE(zedored::readFirst(ticketText, ticket).ok());
  const zedored::taskBounds b = zedored::boundsOf(ticket);
  std::vector<zedored::subTask> tasks = zedored::fallbackAtomize(ticket, b.minT, b.maxT);
  zedored::normalizeSum(tasks);
  std::string want;
  zedored::appendJSON(want, zedored::atomizeReply{zedored::texts::fallbackModel,
                                                  zedored::texts::offlineSplitNote, tasks});
  want.push_back('\n');

  // Hides the fixture's post within this method. The connection argument is spliced in before
  // Content-Length, so it must be empty or a complete header line with its CRLF.
  const auto post = [&](const char* version, const char* connection) {
    return std::string("POST /v1/atomize ") + version + "\r\nHost: x\r\nContent-Type: application/json\r\n" +
           connection + "Content-Length: " + std::to_string(ticketText.size()) + "\r\n\r\n" + ticketText;
  };
  {
    rawConnection c(svc->port);
    // The second reply can be read only if the first ended exactly where its Content-Length said.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send(post("HTTP/1.1", "")));
      const auto r = c.read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Length"), std::to_string(want.size()));
      // Comparing inside EXPECT_TRUE keeps a failure from printing both huge bodies.
      EXPECT_TRUE(r->body == want) << "keep-alive request " << i;
    }
  }
  {
    rawConnection c(svc->port);
    ASSERT_TRUE(c.send(post("HTTP/1.0", "Connection: keep-alive\r\n")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    EXPECT_TRUE(r->body == want) << "HTTP/1.0";
    // With no keep-alive header, HTTP/1.0 falls back to closing, so the same connection covers
    // both endings.
    ASSERT_TRUE(c.send(post("HTTP/1.0", "")));
    const auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->body == want) << "HTTP/1.0, closing";
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Leaves with most of the reply unread: the reset ends the send, not the service.
    auto c = std::make_unique<rawConnection>(svc->port);
    ASSERT_TRUE(c->send(post("HTTP/1.1", "")));
    char some[4096];
    // Waits for the first bytes, so the reply is already under way when the connection is dropped.
    ASSERT_GT(::recv(c->fd(), some, sizeof some, 0), 0);
    c.reset();
    EXPECT_EQ(request(svc->port, "GET", "/healthz").status, 200);
  }
}

TEST_F(planningTest, ExtendFallbackAndNoteCheck) {
  // The title and the criterion use only the note's first line, while the description keeps the
  // whole note.
  auto r = post("/v1/extend", R"({"title":"Src","extensionNote":"Add export\nin CSV"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "{\"model\":\"offline-fallback\",\"notes\":\"Deterministic extension (no "
      "ANTHROPIC_API_KEY configured).\",\"task\":{\"title\":\"Src \xe2\x80\x94 extension: Add "
      "export\",\"description\":\"Deterministic offline extension of the source "
      "task.\\n\\nRequested scope: Add export\\nin CSV\",\"acceptanceCriteria\":[\"extension "
      "scope implemented: Add export\"],\"effortCoefficient\":0.3}}\n");
  // A missing note and a blank one are refused alike. Blank includes Unicode spaces such as
  // U+3000, not just ASCII ones. The escapes sit in raw strings, so the service decodes them.
  for (const char* body :
       {R"({"title":"x"})", R"({"extensionNote":" \n\t "})", R"({"extensionNote":"\u3000"})"}) {
    r = post("/v1/extend", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(
        r.body,
        "{\"error\":{\"code\":\"note_required\",\"message\":\"extensionNote is required\"}}\n");
  }
  // This note is not blank, so it is accepted, but its first line is empty and the title ends
  // right after the colon and space.
  r = post("/v1/extend", R"({"extensionNote":"\nscope"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"title\":\" \xe2\x80\x94 extension: \""), std::string::npos);
}

}  // namespace

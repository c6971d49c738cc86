// The shared plan cache and Idempotency-Key through the binary: service processes sharing one
// redis-server and one mock provider, whose call count tells which requests reached the model.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/build.hpp"
#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A replica with a model and the store at url; ready once its store connections are.
struct replica {
  // The settings below replace the caller's, except ZEDORED_LOOPS, which is only a default, so a
  // test can ask for one loop. Pass waitUp as false when the store is meant to be unreachable, or
  // the constructor throws.
  replica(mockProvider& mock, const std::string& url, envVars extra = {}, bool waitUp = true) {
    extra["ANTHROPIC_API_KEY"] = "test-key";
    extra["ANTHROPIC_OPENAI_BASE_URL"] = mock.baseURL() + "/";
    extra["ANTHROPIC_MODEL"] = "test-model";
    extra["ZEDORED_CACHE_URL"] = url;
    extra["METRICS_PORT"] = "0";
    extra.try_emplace("ZEDORED_LOOPS", "2");
    svc = std::make_unique<zedoredProcess>(extra);
    metrics = metricsPortOf(*svc);
    // This throws because GoogleTest's ASSERT macros return from the function, which a constructor
    // does not allow; the exception fails the test before any request is sent.
    if (waitUp && !waitSeries(metrics, "zedored_cache_up", "1")) {
      throw std::runtime_error("the store connections did not come up");
    }
  }
  httpResponse post(const std::string& body, std::map<std::string, std::string> headers = {},
                    const std::string& path = "/v1/atomize") const {
    return request(svc->port, "POST", path, body, headers);
  }
  // Counts lines, not occurrences: a line holding the needle twice adds one.
  std::size_t stderrCount(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : svc->proc->stderrLines()) n += has(l, needle);
    return n;
  }
  // Held by pointer because the process can start only after the constructor has completed its
  // settings.
  std::unique_ptr<zedoredProcess> svc;
  unsigned short metrics = 0;
};

// The total since the mock started, over all replicas that use it, so the tests compare it with a
// running sum and not with calls per request.
std::int64_t received(mockProvider& mock) {
  return boost::json::parse(mock.stats()).at("received").as_int64();
}

// Both arguments are pasted into the JSON unescaped, so they must not hold quotes, backslashes or
// control characters. The extra text lengthens the description: " too" gives "Add SSO too".
std::string ticketTitled(const std::string& title, const std::string& extra = "") {
  return R"({"title":")" + title + R"(","description":"Add SSO)" + extra + R"("})";
}

// Provider calls for tickets holding "fail-me" get 500 (their plans fall back); others the split.
const std::string failingOrGood =
    R"([{"when":"fail-me","status":500,"body":"{}"},)" + textAnswer(goodSplit) + "]";

TEST(SharedCache, PlansAreSharedAcrossReplicasAndSteeredByCacheControl) {
  redisServer redis;
  mockProvider mock;
  mock.script(failingOrGood, false);
  replica a(mock, redis.url());
  // Only this replica has the plan source header on. The entry it serves below was stored by the
  // other one, so the header on a hit follows the settings of the replica that answers.
  replica b(mock, redis.url(), {{"PLAN_SOURCE_HEADER", "on"}});
  const std::string t = ticketTitled("Shared");

  const auto first = a.post(t);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(has(first.body, "\"model\":\"test-model\""));
  EXPECT_EQ(first.header("Cache-Status"), "zedored; fwd=miss; stored");
  EXPECT_EQ(received(mock), 1);

  const auto again = b.post(t);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("Content-Type"), first.header("Content-Type"));
  // Only the start is compared, since the remaining ttl depends on how much time has passed.
  EXPECT_TRUE(again.header("Cache-Status").starts_with("zedored; hit; ttl="))
      << again.header("Cache-Status");
  EXPECT_EQ(received(mock), 1) << "a hit calls no provider";
  EXPECT_EQ(again.header("Zedored-Plan"), "model");

  // What reaches the model differs: another entry.
  EXPECT_EQ(b.post(ticketTitled("Shared", " too")).header("Cache-Status"),
            "zedored; fwd=miss; stored");
  EXPECT_EQ(received(mock), 2);

  // no-cache skips the lookup but still stores the new plan, while no-store, used next, neither
  // looks up nor stores.
  const auto fresh = b.post(t, {{"Cache-Control", "no-cache"}});
  EXPECT_EQ(fresh.header("Cache-Status"), "zedored; fwd=request; stored");
  EXPECT_EQ(received(mock), 3);
  const auto unkept =
      a.post(ticketTitled("Never kept"), {{"Cache-Control", "max-age=0, No-Store"}});
  EXPECT_EQ(unkept.status, 200);
  EXPECT_EQ(unkept.header("Cache-Status"), "zedored; fwd=bypass");
  EXPECT_EQ(received(mock), 4);
  // The same ticket without the directive misses and costs a fifth call, which shows that the
  // no-store reply left no entry behind.
  EXPECT_EQ(a.post(ticketTitled("Never kept")).header("Cache-Status"), "zedored; fwd=miss; stored");
  EXPECT_EQ(received(mock), 5);

  // A fallback plan is never kept: each replica asks the provider again.
  const std::size_t keys = redis.planKeys().size();
  const auto fallback = a.post(ticketTitled("fail-me"));
  EXPECT_EQ(fallback.status, 200);
  EXPECT_TRUE(has(fallback.body, "\"model\":\"offline-fallback\""));
  EXPECT_EQ(fallback.header("Cache-Status"), "zedored; fwd=miss; detail=fallback");
  EXPECT_EQ(b.post(ticketTitled("fail-me")).header("Cache-Status"),
            "zedored; fwd=miss; detail=fallback");
  // Five calls so far and one from each replica for the failing ticket.
  EXPECT_EQ(received(mock), 7);
  EXPECT_EQ(redis.planKeys().size(), keys);

  const std::string m = scrape(a.metrics);
  // Counters belong to one process. This replica stored "Shared" and the second "Never kept"; the
  // two plans stored by the other replica are not in its count.
  EXPECT_EQ(valueOf(m, R"(zedored_cache_requests_total{result="stored"})"), "2");
  EXPECT_EQ(valueOf(m, R"(zedored_cache_requests_total{result="bypass"})"), "1");
  EXPECT_EQ(valueOf(scrape(b.metrics), R"(zedored_cache_requests_total{result="hit"})"), "1");
}

// A plan the second model made is kept and found like the first model's; the key names both
// models, so a replica whose second model differs starts afresh.
TEST(SharedCache, TheSecondModelsPlansAreKeptUnderBothModels) {
  redisServer redis;
  mockProvider first;
  mockProvider second;
  // The first provider fails each call, so a plan can come only from the second, and the second's
  // count tells how many plans were made.
  first.script(R"([{"status":500,"body":"{}"}])", false);
  second.script("[" + textAnswer(goodSplit) + "]", false);
  replica a(first, redis.url(),
            {{"LLM_FALLBACK_MODEL", "second-model"}, {"LLM_FALLBACK_BASE_URL", second.baseURL()}});
  const auto made = a.post(ticket);
  EXPECT_TRUE(has(made.body, "\"model\":\"second-model\"")) << made.body;
  EXPECT_EQ(made.header("Cache-Status"), "zedored; fwd=miss; stored");
  const auto again = a.post(ticket);
  EXPECT_TRUE(again.header("Cache-Status").starts_with("zedored; hit")) << again.header("Cache-Status");
  EXPECT_EQ(again.body, made.body);
  // Still one call after two requests: the hit was found under the key that the first request
  // wrote, although the first model had failed.
  EXPECT_EQ(received(second), 1);
  EXPECT_EQ(redis.planKeys().size(), 1u);

  // Both providers and the ticket stay the same and only the second model's name changes, so the
  // new miss and the second key come from that name alone.
  replica other(first, redis.url(),
                {{"LLM_FALLBACK_MODEL", "other-model"}, {"LLM_FALLBACK_BASE_URL", second.baseURL()}});
  const auto fresh = other.post(ticket);
  EXPECT_TRUE(has(fresh.body, "\"model\":\"other-model\"")) << fresh.body;
  EXPECT_EQ(fresh.header("Cache-Status"), "zedored; fwd=miss; stored");
  EXPECT_EQ(received(second), 2);
  EXPECT_EQ(redis.planKeys().size(), 2u);
}

TEST(SharedCache, WithoutTheSettingNothingOfItShows) {
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  zedoredProcess svc({{"ANTHROPIC_API_KEY", "test-key"},
                      {"ANTHROPIC_OPENAI_BASE_URL", mock.baseURL() + "/"},
                      {"METRICS_PORT", "0"}});
  // With a store configured, a key of 300 bytes is over the limit of 255 and is answered 400. The
  // 200 here shows that the header is not even read as a key without the setting.
  const auto r =
      request(svc.port, "POST", "/v1/atomize", ticket,
              {{"Idempotency-Key", std::string(300, 'k')}, {"Cache-Control", "no-store"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.hasHeader("Cache-Status"));
  EXPECT_FALSE(has(scrape(metricsPortOf(svc)), "zedored_cache"));
}

TEST(SharedCache, AnEntryExpiresAfterItsTTL) {
  redisServer redis;
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  replica a(mock, redis.url(), {{"ZEDORED_CACHE_TTL", "1s"}});
  ASSERT_EQ(a.post(ticket).header("Cache-Status"), "zedored; fwd=miss; stored");
  // Hits until the entry is gone; then the model again.
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // While replies are hits the provider's count has to stay at 1. The first reply that is no hit
  // ends the loop and is also the request that makes the plan anew, hence exactly 2 afterwards. If
  // the deadline passes first, status still holds a hit and the check below fails.
  while (std::chrono::steady_clock::now() < deadline) {
    status = a.post(ticket).header("Cache-Status");
    if (!status.starts_with("zedored; hit")) break;
    EXPECT_EQ(received(mock), 1);
    std::this_thread::sleep_for(50ms);  // polling for the expiry, bounded overall
  }
  EXPECT_EQ(status, "zedored; fwd=miss; stored");
  EXPECT_EQ(received(mock), 2);
}

TEST(SharedCache, WhatTheStoreHoldsIsCheckedBeforeItIsServed) {
  redisServer redis;
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  replica a(mock, redis.url());
  const auto first = a.post(ticket);
  ASSERT_EQ(first.header("Cache-Status"), "zedored; fwd=miss; stored");
  // The key is looked up in the store and not worked out here, so the test does not depend on how
  // keys are built. There must be exactly one, since the rows below overwrite it.
  const auto keys = redis.planKeys();
  ASSERT_EQ(keys.size(), 1u);
  const std::string body = first.body;
  // This is readable JSON with one task where an atomize reply has a list, so only a check of the
  // shape can tell that it does not belong under this key.
  const std::string extendShaped =
      R"({"model":"test-model","notes":"n","task":{"acceptanceCriteria":null,"description":"d","effortCoefficient":0.3,"title":"t"}})"
      "\n";
  struct poison {
    const char* name;
    std::vector<std::string> command;
  };
  // The "a field more" row cuts the closing brace and newline, two bytes, and puts them back after
  // the added field. The result still parses, so parsing alone would let it through.
  const poison rows[] = {
      {"not JSON", {"SET", keys[0], "\x01\x02garbage"}},
      {"cut short", {"SET", keys[0], body.substr(0, body.size() / 2)}},
      {"another reply's shape", {"SET", keys[0], extendShaped}},
      {"a field more", {"SET", keys[0], body.substr(0, body.size() - 2) + ",\"extra\":1}\n"}},
      {"no tasks", {"SET", keys[0], "{\"model\":\"test-model\",\"notes\":\"\",\"tasks\":[]}\n"}},
      {"not a string", {"HSET", keys[0] + "-h", "f", "v"}},
  };
  std::int64_t calls = received(mock);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Redis refuses HSET on a key that holds a string, so the hash is built under a side name and
    // then renamed to the plan's key. A string read of that key now gets an error from Redis
    // instead of a value.
    if (row.command[0] == "HSET") {
      redis.command({"DEL", keys[0]});
      redis.command(row.command);
      redis.command({"RENAME", keys[0] + "-h", keys[0]});
    } else {
      redis.command(row.command);
    }
    const auto r = a.post(ticket);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Cache-Status"), "zedored; fwd=miss; stored");
    // Exactly one more call for each row: the planted value was not served, and the request went
    // to the model once.
    EXPECT_EQ(received(mock), ++calls);
    // The plan made anew replaced it.
    EXPECT_EQ(redis.command({"GET", keys[0]}).text, body);
  }
}

// Every request is answered 200 with its plan whatever the store does; the state changes are told
// once on standard error, never per request, and never with the password.
TEST(SharedCache, AStoreThatFailsIsGoneAroundAndToldOnce) {
  redisServer redis;
  fakeStore silent(false);
  fakeStore garbage(true);
  const std::string local = "127.0.0.1:";
  struct row {
    const char* name;
    std::string url;
    const char* told;
  };
  // Each URL holds a password ending in "-pw", the wrong one included, so the search for that
  // ending below covers all rows. The last column is a piece of the reason expected on standard
  // error.
  const row rows[] = {
      {"refused", "redis://:redis-test-pw@" + local + std::to_string(freePort()), "connect"},
      {"wrong password", "redis://:wrong-secret-pw@" + local + std::to_string(redis.port),
       "AUTH refused"},
      {"silent", "redis://:redis-test-pw@" + local + std::to_string(silent.port), "bound"},
      {"garbage", "redis://:redis-test-pw@" + local + std::to_string(garbage.port), "unreadable"},
  };
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Not waiting for the store is needed here, as its connections never come up. The wait for the
    // message on the next line takes its place, so the requests start after the failure has been
    // told.
    replica s(mock, r.url, {}, false);
    ASSERT_TRUE(s.svc->proc->waitStderr("cache store unavailable"));
    for (int i = 0; i < 5; ++i) {
      const auto got = s.post(ticket);
      EXPECT_EQ(got.status, 200);
      EXPECT_TRUE(has(got.body, "\"model\":\"test-model\""));
      EXPECT_TRUE(got.header("Cache-Status").starts_with("zedored; fwd=miss"))
          << got.header("Cache-Status");
    }
    // The gauge is read after the five requests, so they have not turned it to 1. The counts that
    // follow stay at one line each, where a message per request would give five or more.
    EXPECT_EQ(valueOf(scrape(s.metrics), "zedored_cache_up"), "0");
    EXPECT_EQ(s.stderrCount("cache store unavailable"), 1u);
    EXPECT_EQ(s.stderrCount(r.told), 1u);
    for (const auto& l : s.svc->proc->stderrLines()) EXPECT_FALSE(has(l, "-pw")) << l;
    for (const auto& l : s.svc->proc->stdoutLines()) EXPECT_FALSE(has(l, "-pw")) << l;
  }
}

// Distinct tickets, each with its own answer, while the store dies and comes back: every reply
// is 200 and its ticket's own.
TEST(SharedCache, AStoreKilledMidBurstAndRestartedMixesNoReplies) {
  redisServer redis;
  mockProvider mock;
  constexpr int tickets = 12;
  std::string answers = "[";
  for (int i = 0; i < tickets; ++i) {
    // Counting from 100 keeps the marks at the same length, tk-100 to tk-111, so none is contained
    // in another. With plain numbers tk-1 would also be found in tk-10, and a ticket could get
    // another's answer.
    const std::string mark = "tk-" + std::to_string(100 + i);
    answers +=
        R"({"when":")" + mark + R"(","status":200,"text":)" +
        quoted(
            R"({"tasks":[{"title":"A","description":"a","effortCoefficient":1},{"title":"B","description":"b","effortCoefficient":1}],"notes":"for )" +
            mark + "\"}") +
        "},";
  }
  // The answers before it each end in a comma, so this one, which names no mark, completes the
  // array and serves whatever the others do not match.
  answers += textAnswer(goodSplit) + "]";
  mock.script(answers, false);
  replica a(mock, redis.url());
  const int perThread = sanitizedBuild ? 20 : 60;
  constexpr int threads = 6;
  // The client threads only count, and the main thread checks the totals after joining them; the
  // counters are atomic because all six threads write to them.
  std::atomic<int> done{0}, wrong{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < threads; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < perThread; ++i) {
        // The factor 7 spreads the starting points: the six threads begin at tickets 0, 7, 2, 9, 4
        // and 11, so different tickets are under way at the same time and a mixed-up reply would
        // show.
        const std::string mark = "tk-" + std::to_string(100 + (c * 7 + i) % tickets);
        const auto r = a.post(ticketTitled(mark));
        if (r.status != 200) ++failed;
        // The model's plan names its ticket in the notes, the fallback's in the titles.
        if (!has(r.body, "for " + mark + "\"") && !has(r.body, "\"title\":\"" + mark + " "))
          ++wrong;
        ++done;
      }
    });
  }
  const int total = threads * perThread;
  // Waits for progress, not for a fixed time, so that the store goes down and comes back while
  // requests are running. With 360 requests it is killed after 90 and restarted after 180. When
  // the 60 seconds run out it just returns, and the checks at the end decide.
  const auto waitDone = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  };
  waitDone(total / 4);
  redis.kill();
  waitDone(total / 2);
  redis.restart();
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // The connections come back on their own time after the restart. Without this wait the next
  // request could find the store still down, and its plan would not be stored.
  EXPECT_TRUE(waitSeries(a.metrics, "zedored_cache_up", "1"));
  EXPECT_EQ(a.post(ticketTitled("tk-100")).header("Cache-Status"), "zedored; fwd=miss; stored");
  // Down once and back once, however many requests met it.
  EXPECT_EQ(a.stderrCount("cache store unavailable"), 1u);
  EXPECT_EQ(a.stderrCount("cache store available again"), 1u);
}

TEST(SharedCache, AStoreThatStallsCostsEachRequestItsBoundAtMost) {
  redisServer redis;
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  replica a(mock, redis.url(), {{"ZEDORED_LOOPS", "1"}});
  // DEBUG SLEEP blocks the whole Redis server, and its own reply comes only after the three
  // seconds. It runs in a thread so that the requests can be sent in the meantime.
  std::thread stall([&] { EXPECT_TRUE(redis.command({"DEBUG", "SLEEP", "3"}).isOK()); });
  std::this_thread::sleep_for(200ms);  // the sleep has begun: the store answers nothing meanwhile
  for (int i = 0; i < 4; ++i) {
    const auto r = a.post(ticketTitled("stalled " + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "\"model\":\"test-model\""));
    // The first request is the one sure to meet a store that was up and has just gone quiet, so
    // its detail is fixed. For the later ones only the 200 and the model's plan are required.
    if (i == 0) {
      EXPECT_EQ(r.header("Cache-Status"), "zedored; fwd=miss; detail=store-unavailable");
    }
  }
  stall.join();
  // Once the sleep is over the same process has to reach the store again without a restart.
  EXPECT_TRUE(waitSeries(a.metrics, "zedored_cache_up", "1"));
}

TEST(SharedCache, IdenticalMissesOfALoopMakeOneModelCall) {
  redisServer redis;
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit, 1500) + "]", false);
  // Identical misses are joined within a loop. With two loops each could make a call of its own,
  // and the count of 1 below would not hold.
  replica a(mock, redis.url(), {{"ZEDORED_LOOPS", "1"}});
  std::vector<std::unique_ptr<rawConnection>> conns;
  // All twenty requests are sent before any reply is read, each on its own connection, so the
  // later ones can arrive while the first is still with the model.
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<rawConnection>(a.svc->port));
    ASSERT_TRUE(conns.back()->send(atomizeRequest));
  }
  std::set<std::string> statuses;
  std::set<std::string> bodies;
  for (auto& c : conns) {
    const auto r = c->read(false, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    statuses.insert(r->header("Cache-Status"));
    bodies.insert(r->body);
  }
  // One call and one body for twenty replies. The request that made the plan reports it as stored
  // and those that waited for it report collapsed; how many did which depends on timing, so only
  // the presence of both is checked.
  EXPECT_EQ(received(mock), 1);
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(statuses.count("zedored; fwd=miss; collapsed"));
  EXPECT_TRUE(statuses.count("zedored; fwd=miss; stored"));
}

TEST(SharedCache, TLSToTheStoreIsVerified) {
  redisOptions tls;
  tls.tls = true;
  redisServer redis(tls);
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // Both hosts lead to the same server, so without the flush the second would find the first
    // one's entry and its first request would be a hit instead of a miss.
    redis.command({"FLUSHALL"});
    // OpenSSL takes its trusted roots from SSL_CERT_FILE, which here names the test's own CA.
    replica a(mock, redis.tlsURL(host), {{"SSL_CERT_FILE", redis.caFile}});
    EXPECT_EQ(a.post(ticket).header("Cache-Status"), "zedored; fwd=miss; stored");
    EXPECT_TRUE(a.post(ticket).header("Cache-Status").starts_with("zedored; hit"));
  }
  // Against the system's roots the test CA is a stranger, and a certificate for other names than
  // the URL's is refused too: no connection, and plans all the same.
  const std::pair<std::string, envVars> refused[] = {
      {redis.tlsURL(), {}},
      {redis.tlsURL("[::1]"), {{"SSL_CERT_FILE", redis.caFile}}},
  };
  for (const auto& [url, trust] : refused) {
    SCOPED_TRACE(url);
    replica untrusted(mock, url, trust, false);
    ASSERT_TRUE(untrusted.svc->proc->waitStderr("cache store unavailable"));
    // A certificate from an unknown CA and one for another host both end in this OpenSSL message,
    // so one text fits both rows.
    EXPECT_EQ(untrusted.stderrCount("certificate verify failed"), 1u);
    EXPECT_EQ(untrusted.post(ticket).status, 200);
  }
}

TEST(SharedCache, AUnixSocketWithAnACLUserAndADatabase) {
  redisOptions acl;
  acl.unixSocket = true;
  acl.user = "planner";
  redisServer redis(acl);
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  // The URL names database 3. Finding the one plan key there and none in database 0, where Redis
  // starts each connection, shows that the number was applied.
  replica a(mock, redis.unixURL(3));
  EXPECT_EQ(a.post(ticket).header("Cache-Status"), "zedored; fwd=miss; stored");
  EXPECT_EQ(redis.planKeys(3).size(), 1u);
  EXPECT_TRUE(redis.planKeys(0).empty());
}

TEST(Idempotency, RetriesAreAnsweredAsTheFirstWas) {
  redisServer redis;
  mockProvider mock;
  // The failing and slow answers are tied to words in the ticket, and all other tickets get the
  // plain split. The delay of 3000 ms keeps the first slow request open long enough for a retry to
  // meet it.
  mock.script(R"([{"when":"fail-me","status":500,"body":"{}"},)" +
                  std::string(R"({"when":"slow-one","status":200,"delayMs":3000,"text":)") +
                  quoted(goodSplit) + "}," + textAnswer(goodSplit) + "]",
              false);
  // The two replicas share the store and provider but accept different tokens, so the same key
  // name can be sent by two callers.
  replica a(mock, redis.url(), {{"ZEDORED_TOKEN", "token-a"}});
  replica b(mock, redis.url(), {{"ZEDORED_TOKEN", "token-b"}});
  const std::map<std::string, std::string> asA = {{"Authorization", "Bearer token-a"}};
  const auto keyed = [](std::map<std::string, std::string> h, const std::string& key) {
    h["Idempotency-Key"] = key;
    return h;
  };
  const std::string t1 = ticketTitled("Keyed");

  const auto first = a.post(t1, keyed(asA, "key-1"));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(received(mock), 1);
  // A replay repeats the first reply, its Cache-Status too: this is no cache hit.
  const auto replay = a.post(t1, keyed(asA, "\"key-1\""));
  EXPECT_EQ(replay.status, 200);
  // The retry quoted its key and the first request did not; both forms name the same key.
  EXPECT_EQ(replay.body, first.body);
  // The plan is in the shared cache as well, so an equal body alone would not prove a replay. A
  // cache hit would say "hit; ttl=" here, while the replay repeats the miss of the first reply.
  EXPECT_EQ(replay.header("Cache-Status"), "zedored; fwd=miss; stored");
  EXPECT_EQ(received(mock), 1);

  const auto other = a.post(ticketTitled("Another"), keyed(asA, "key-1"));
  EXPECT_EQ(other.status, 422);
  EXPECT_TRUE(has(other.body, R"({"error":{"code":"idempotency_key_mismatch","message":)"));
  // Body and key are those of the first request and only the path differs, so the endpoint counts
  // in the match too.
  EXPECT_EQ(a.post(t1, keyed(asA, "key-1"), "/v1/extend").status, 422);

  // Another caller's key of the same name is its own: a cache hit, not the first caller's reply.
  const auto scoped = b.post(t1, keyed({{"Authorization", "Bearer token-b"}}, "key-1"));
  EXPECT_EQ(scoped.status, 200);
  EXPECT_TRUE(scoped.header("Cache-Status").starts_with("zedored; hit"))
      << scoped.header("Cache-Status");

  // A retry while the first is still being answered.
  const std::string slow = ticketTitled("slow-one");
  httpResponse held;
  std::thread firstTry([&] { held = a.post(slow, keyed(asA, "key-2")); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Once the provider has the call in flight, the first request already holds the key. Without
  // this wait the retry could arrive first, and the two would swap roles.
  while (boost::json::parse(mock.stats()).at("inFlight").as_int64() < 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto busy = a.post(slow, keyed(asA, "key-2"));
  // The join comes before the checks for two reasons: held may be read only when the thread is
  // done writing it, and an ASSERT that returned with the thread still joinable would end the
  // process.
  firstTry.join();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_TRUE(has(busy.body, R"({"error":{"code":"idempotency_key_in_progress","message":)"));
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(a.post(slow, keyed(asA, "key-2")).body, held.body);

  // A fallback reply is what the first request got: the retry gets it too.
  const std::int64_t before = received(mock);
  const auto fellBack = a.post(ticketTitled("fail-me"), keyed(asA, "key-3"));
  EXPECT_TRUE(has(fellBack.body, "offline-fallback"));
  EXPECT_EQ(a.post(ticketTitled("fail-me"), keyed(asA, "key-3")).body, fellBack.body);
  // Fallback plans are not kept in the cache, so a second request without the record would have
  // reached the provider again. One call for two requests means that the reply came from the
  // record.
  EXPECT_EQ(received(mock), before + 1);

  const std::string m = scrape(a.metrics);
  // Recorded are key-1, key-2 and key-3, and each was replayed once. The conflict is key-2 while
  // in progress; the two mismatches are key-1 with another ticket and with another path. The other
  // replica keeps its own counters.
  EXPECT_EQ(valueOf(m, R"(zedored_idempotency_total{result="recorded"})"), "3");
  EXPECT_EQ(valueOf(m, R"(zedored_idempotency_total{result="replayed"})"), "3");
  EXPECT_EQ(valueOf(m, R"(zedored_idempotency_total{result="conflict"})"), "1");
  EXPECT_EQ(valueOf(m, R"(zedored_idempotency_total{result="mismatch"})"), "2");
}

TEST(Idempotency, KeysThatCannotBeOneAreRefused) {
  redisServer redis;
  mockProvider mock;
  mock.script("[" + textAnswer(goodSplit) + "]", false);
  replica a(mock, redis.url());
  // The request is written by hand because the helper used elsewhere takes its headers in a map,
  // which cannot hold the same field twice.
  const auto refused = [&](const std::string& fields) {
    rawConnection c(a.svc->port);
    c.send("POST /v1/atomize HTTP/1.1\r\nHost: x\r\n" + fields +
           "Content-Length: " + std::to_string(ticket.size()) + "\r\n\r\n" + ticket);
    const auto r = c.read();
    return r && r->status == 400 &&
           has(r->body, R"({"error":{"code":"invalid_idempotency_key","message":)");
  };
  const std::pair<const char*, std::string> rows[] = {
      {"256 bytes", "Idempotency-Key: " + std::string(256, 'k') + "\r\n"},
      {"a space", "Idempotency-Key: \"two words\"\r\n"},
      {"beyond ASCII", "Idempotency-Key: cl\xc3\xa9\r\n"},
      {"a tab", "Idempotency-Key: a\tz\r\n"},
      {"empty", "Idempotency-Key: \"\"\r\n"},
      {"unclosed string", "Idempotency-Key: \"abc\r\n"},
      {"two fields", "Idempotency-Key: a\r\nIdempotency-Key: b\r\n"},
  };
  for (const auto& [name, fields] : rows) EXPECT_TRUE(refused(fields)) << name;
  // One byte less than the first row, and the key is accepted: 255 is the limit.
  EXPECT_FALSE(refused("Idempotency-Key: " + std::string(255, 'k') + "\r\n"));
  // The one call belongs to the 255-byte key. The refused requests were answered without asking
  // the model.
  EXPECT_EQ(received(mock), 1);
}

}  // namespace

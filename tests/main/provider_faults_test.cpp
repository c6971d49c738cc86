// Providers that fail one way each, met by a burst of planning requests through the binary:
// every call ends within its bounds wherever it waits, a stalled peer costs no CPU, and a peer's
// own limits and resets still get every call from the model.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/build.hpp"
#include "support/fault_fixtures.hpp"
#include "support/model_setup.hpp"
#include "support/process.hpp"
#include "support/tls_edge.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

enum class fixture {
  h2Window,     // HTTP/2 that never opens a flow-control window nor answers
  h2Refuse,     // HTTP/2 that refuses each connection's first stream
  edge,         // nginx (TLS, HTTP/2 with a stream limit, or HTTP/1.1 only) before the mock
  blackHole,    // SYNs dropped
  silentAccept,  // TCP connects, then nothing
  silentProxy    // the HTTPS proxy: TCP connects, then CONNECT is never answered
};

struct faultCase {
  const char* name;
  fixture kind;
  unsigned streams;  // edge: HTTP/2 streams per connection; 0 is HTTP/1.1 only; h2: unused
  int answerDelayMs;
  envVars env;
  int calls;
  std::size_t descriptionBytes;
  int fromModel;                     // replies made by the model: -1 any number
  std::chrono::milliseconds endsBy;  // from the burst's start, generous
  double cpuShare;                   // most CPU seconds per second while calls wait; <0 unchecked
  const char* says = "";             // what the notes of a fallback plan hold
  unsigned requestsPerConnection = 0;  // edge: served before GOAWAY; 0 no end
};

class providerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Starts the row's provider and returns the base URL and roots the service is given.
  void provider(const faultCase& c, envVars& env) {
    switch (c.kind) {
      case fixture::h2Window:
      case fixture::h2Refuse: {
        const char* mode = c.kind == fixture::h2Window ? "window" : "refuse";
        h2Fixture = std::make_unique<h2Provider>(mode, c.answerDelayMs);
        env["ANTHROPIC_OPENAI_BASE_URL"] = "https://localhost:" + std::to_string(h2Fixture->port) + "/v1/";
        env["SSL_CERT_FILE"] = h2Fixture->certFile;
        return;
      }
      case fixture::edge:
        mock = std::make_unique<mockProvider>();
        mock->script("[" + textAnswer(goodSplit, c.answerDelayMs) + "]", false);
        edge = std::make_unique<tlsEdge>(mock->port, c.streams, c.requestsPerConnection);
        env["ANTHROPIC_OPENAI_BASE_URL"] = tlsEdge::baseURL(edge->good) + "/";
        env["SSL_CERT_FILE"] = edge->caFile;
        return;
      case fixture::blackHole:
      case fixture::silentAccept:
        deaf = std::make_unique<deafListener>(c.kind == fixture::blackHole);
        env["ANTHROPIC_OPENAI_BASE_URL"] = "https://127.0.0.1:" + std::to_string(deaf->port) + "/v1/";
        return;
      case fixture::silentProxy:
        deaf = std::make_unique<deafListener>(false);
        // Loopback never goes through a proxy; the proxy alone would resolve this name.
        env["ANTHROPIC_OPENAI_BASE_URL"] = "https://provider.invalid/v1/";
        env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(deaf->port);
        return;
    }
  }

  std::unique_ptr<h2Provider> h2Fixture;
  std::unique_ptr<mockProvider> mock;
  std::unique_ptr<tlsEdge> edge;
  std::unique_ptr<deafListener> deaf;
};

TEST_F(providerFaultsTest, EveryCallKeepsItsBoundsAndGetsWhatThePeerAllows) {
  const bool h2 = !h2Provider::unavailable();
  const bool nginx = !tlsEdge::unavailable();
  const envVars bound3s{{"ZEDORED_PROVIDER_TIMEOUT", "3s"}};
  const faultCase rows[] = {
      {"window never opened, body over 64 KiB", fixture::h2Window, 0, 0, bound3s, 20, 100'000, 0,
       6s, 0.3, ": timeout after 3."},
      {"calls waiting to multiplex on a stuck connection", fixture::h2Window, 0, 0,
       {{"ZEDORED_PROVIDER_TIMEOUT", "3s"}, {"LLM_STREAMS_PER_CONNECTION", "20"}}, 300, 100, 0,
       6s, -1, ": timeout after 3."},
      {"HTTPS/1.1 only, cold burst answered near the bound", fixture::edge, 0, 2000, bound3s, 600,
       100, -1, 6s, -1},
      {"black-holed SYN", fixture::blackHole, 0, 0,
       {{"ZEDORED_PROVIDER_CONNECT_TIMEOUT", "1s"},
        {"ZEDORED_PROVIDER_TLS_TIMEOUT", "9s"},
        {"ZEDORED_PROVIDER_TIMEOUT", "20s"}},
       50, 100, 0, 5s, -1, "connect timeout after "},
      {"silent after accept", fixture::silentAccept, 0, 0,
       {{"ZEDORED_PROVIDER_CONNECT_TIMEOUT", "9s"},
        {"ZEDORED_PROVIDER_TLS_TIMEOUT", "1s"},
        {"ZEDORED_PROVIDER_TIMEOUT", "20s"}},
       50, 100, 0, 6s, -1, "TLS handshake timeout after "},
      {"proxy silent after accept", fixture::silentProxy, 0, 0,
       {{"ZEDORED_PROVIDER_CONNECT_TIMEOUT", "9s"},
        {"ZEDORED_PROVIDER_TLS_TIMEOUT", "1s"},
        {"ZEDORED_PROVIDER_TIMEOUT", "20s"}},
       50, 100, 0, 6s, -1, "proxy CONNECT timeout after 1."},
      {"peer allows 1 stream", fixture::edge, 1, 200, {}, 200, 100, 200, 90s, -1},
      {"peer allows 10 streams", fixture::edge, 10, 200, {}, 500, 100, 500, 90s, -1},
      {"peer allows 1000 streams", fixture::edge, 1000, 200, {}, 500, 100, 500, 90s, -1},
      {"first stream refused", fixture::h2Refuse, 0, 100, {}, 50, 100, 50, 60s, -1},
      {"GOAWAY after 10 requests per connection", fixture::edge, 1000, 200, {}, 500, 100, 500, 90s,
       -1, "", 10},
  };
  // FAULT_ROWS=text runs only the rows whose name holds it (for measuring one case).
  const char* only = std::getenv("FAULT_ROWS");
  for (const auto& c : rows) {
    if (only && *only && std::string(c.name).find(only) == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    const bool needsH2 = c.kind == fixture::h2Window || c.kind == fixture::h2Refuse;
    if ((needsH2 && !h2) || (c.kind == fixture::edge && !nginx)) {
      std::cout << "skipped (fixture not installed): " << c.name << "\n";
      continue;
    }
    envVars env = c.env;
    provider(c, env);
    env["ANTHROPIC_API_KEY"] = "test-key";
    env["ANTHROPIC_MODEL"] = "test-model";
    zedoredProcess svc(env);
    // CPU is sampled while the calls wait, between 1 s and 2.5 s into the burst: what taking
    // and answering the requests costs stays out of it.
    std::vector<burstReply> replies;
    std::thread client([&] {
      replies = burst(svc.port, atomizeWithDescription(c.descriptionBytes), c.calls);
    });
    double cpu = 0;
    const double wall = 1.5;
    if (c.cpuShare >= 0) {
      std::this_thread::sleep_for(1s);  // the span to sample is a span of time by definition
      const double cpuBefore = cpuSeconds(svc.proc->pid());
      std::this_thread::sleep_for(1500ms);
      cpu = cpuSeconds(svc.proc->pid()) - cpuBefore;
    }
    client.join();

    int read = 0, fromModel = 0, saying = 0;
    auto last = 0ms;
    std::string sample;
    for (const auto& r : replies) {
      read += r.read;
      fromModel += r.fromModel;
      saying += !r.fromModel && r.body.find(c.says) != std::string::npos;
      last = std::max(last, r.after);
      if (!r.fromModel && sample.empty()) sample = r.body.substr(0, 400);
    }
    EXPECT_EQ(read, c.calls);
    if (c.fromModel >= 0) {
      EXPECT_EQ(fromModel, c.fromModel) << sample;
    }
    // A sanitizer build takes many times longer to send the burst and to write the replies
    // around the calls, whose own bounds the notes' texts show.
    EXPECT_LE(last, sanitizedBuild ? 3 * c.endsBy : c.endsBy) << sample;
    EXPECT_EQ(saying, c.calls - fromModel) << sample;
    if (c.cpuShare >= 0) {
      EXPECT_LE(cpu, c.cpuShare * wall) << cpu << " CPU s in " << wall << " s";
    }
    std::cout << c.name << ": " << fromModel << " of " << c.calls << " from the model, last after "
              << last.count() << " ms";
    if (c.cpuShare >= 0) std::cout << ", " << cpu << " CPU s in " << wall << " s of waiting";
    std::cout << "\n";
    h2Fixture.reset();
    edge.reset();
    mock.reset();
    deaf.reset();
  }
}

// An origin that speaks only HTTP/1.1 needs a connection, and a TLS handshake, per call: a cold
// burst opens them a few at a time per loop (4), however many calls wait, and every call still
// gets its answer.
TEST_F(providerFaultsTest, HttpsOneOneBurstOpensAFewConnectionsAtATime) {
  if (auto why = h2Provider::unavailable()) GTEST_SKIP() << *why;
  h2Provider slow("slow-handshake", 200);
  envVars env{
      {"ANTHROPIC_API_KEY", "test-key"},
      {"ANTHROPIC_MODEL", "test-model"},
      {"ANTHROPIC_OPENAI_BASE_URL", "https://localhost:" + std::to_string(slow.port) + "/v1/"},
      {"SSL_CERT_FILE", slow.certFile},
      {"ZEDORED_LOOPS", "2"}};
  zedoredProcess svc(env);
  const int calls = 40;
  int fromModel = 0;
  for (const auto& r : burst(svc.port, atomizeWithDescription(100), calls)) {
    fromModel += r.fromModel;
  }
  EXPECT_EQ(fromModel, calls);
  const int most = slow.mostHandshakesAtOnce();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2 * 4) << "TLS handshakes in progress at once over two loops";
}

}  // namespace

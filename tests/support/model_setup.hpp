#pragma once
// A mock provider and a service that calls it with a test key, either directly over plain
// HTTP/1.1 or through the TLS + HTTP/2 edge as production reaches its provider.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/tls_edge.hpp"

namespace testsupport {

enum class providerRoute { direct, edge };

std::string routeName(const ::testing::TestParamInfo<providerRoute>& info);
// gtest finds its printers by this name.
void PrintTo(providerRoute route, std::ostream* os);  // NOLINT(readability-identifier-naming)

std::string quoted(const std::string& s);

// A provider answer carrying model text, in the mock's script form.
std::string textAnswer(const std::string& text, int delayMs = 0);

// A model answer to an atomize call that validates at once.
extern const std::string goodSplit;
extern const std::string ticket;
// The ticket above as raw bytes of one atomize request.
extern const std::string atomizeRequest;

struct modelSetup {
  // Through the edge the service calls https://localhost:GOOD/v1 and trusts the test CA through
  // SSL_CERT_FILE unless extra says otherwise.
  explicit modelSetup(envVars extra = {}, providerRoute route = providerRoute::direct,
                      const std::string& cpuList = "");
  boost::json::array calls();
  boost::json::object stats();
  std::int64_t stat(const char* key);
  httpResponse post(const std::string& path, const std::string& body);
  bool waitStat(const char* key, std::int64_t want,
                std::chrono::seconds limit = std::chrono::seconds(10));
  std::size_t countLines(const std::string& needle);

  mockProvider mock;
  std::unique_ptr<tlsEdge> edge;
  std::string baseURL;  // what the service was given
  std::unique_ptr<zedoredProcess> svc;
};

// Sends the atomize request on n connections at once, then reads every reply; how many came from
// the model named test-model, or -1 when a request could not be sent or a reply not read.
int atomizeAllAtOnce(unsigned short port, int n);

// The metrics port of a service started with METRICS_PORT=0, from its readiness line.
unsigned short metricsPortOf(zedoredProcess& svc);
// One scrape of GET /metrics; throws when it is not answered 200.
std::string scrape(unsigned short port);
// The value of one series ("name" or "name{labels}") in a scrape; "<absent>" when missing.
std::string valueOf(const std::string& text, const std::string& series);
// Scrapes until the series has the value, up to 20 s.
bool waitSeries(unsigned short port, const std::string& series, const std::string& want);

// The value of a header in one recorded call of the mock; "<absent>" when it was not sent.
std::string header(const boost::json::value& call, const std::string& name);

}  // namespace testsupport

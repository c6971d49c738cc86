/*
 * Starts a mock provider, optionally a TLS edge in front of it, and the service pointed at
 * whichever of the two the route names. Tests then post requests and look at the outcome from
 * three sides: the calls and counters the mock recorded, the service's output lines, and its
 * metrics text. Waiting is done by polling with a deadline, since the counters and metrics are
 * only reachable by asking again.
 */
#include "support/model_setup.hpp"

#include <strings.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace json = boost::json;
using namespace std::chrono_literals;

// gtest builds test names from this, and those allow no spaces or punctuation; the wordier form
// belongs in PrintTo.
std::string routeName(const ::testing::TestParamInfo<providerRoute>& info) {
  return info.param == providerRoute::direct ? "direct" : "edge";
}

void PrintTo(providerRoute route, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << (route == providerRoute::direct ? "direct" : "through the TLS edge");
}

std::string quoted(const std::string& s) { return json::serialize(json::value(s)); }

// The text goes through the JSON serializer, so model text that itself holds quotes or newlines
// stays one string value in the script.
std::string textAnswer(const std::string& text, int delayMs) {
  return "{\"status\":200,\"delayMs\":" + std::to_string(delayMs) + ",\"text\":" + quoted(text) +
         "}";
}

// The efforts 2, 1 and 1 sum to 4, not to 1 as the prompt demands.
const std::string goodSplit =
    R"({"tasks":[{"title":"A","description":"a","acceptanceCriteria":["x"],"effortCoefficient":2},)"
    R"({"title":"B","description":"b","effortCoefficient":1},{"title":"C","description":"c","effortCoefficient":1}],"notes":"model notes"})";

const std::string ticket =
    R"({"title":"Login","description":"Add SSO","acceptanceCriteria":["works"],"subdivisionNote":"keep it small"})";

// Built from ticket during static initialization, so it has to stay below ticket in this same
// source file.
const std::string atomizeRequest =
    "POST /v1/atomize HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(ticket.size()) +
    "\r\n\r\n" + ticket;

// mock is declared first in the struct, so its port is known before this body runs. Members are
// destroyed in reverse, which stops the service before the edge and the mock it calls.
modelSetup::modelSetup(envVars extra, providerRoute route, const std::string& cpuList) {
  if (route == providerRoute::edge) {
    edge = std::make_unique<tlsEdge>(mock.port);
    baseURL = tlsEdge::baseURL(edge->good);
    // Either certificate variable from the caller turns the default off, so a test can make the
    // service distrust the edge.
    if (!extra.count("SSL_CERT_FILE") && !extra.count("SSL_CERT_DIR")) {
      extra["SSL_CERT_FILE"] = edge->caFile;
    }
  } else {
    baseURL = mock.baseURL();
  }
  extra["ANTHROPIC_API_KEY"] = "test-key";
  extra["ANTHROPIC_OPENAI_BASE_URL"] = baseURL + "/";
  // The key and base URL above overwrite whatever the caller passed, whereas a model name given by
  // the caller wins.
  extra.try_emplace("ANTHROPIC_MODEL", "test-model");
  svc = std::make_unique<zedoredProcess>(extra, cpuList);
}

json::array modelSetup::calls() { return json::parse(mock.calls()).at("calls").as_array(); }
json::object modelSetup::stats() { return json::parse(mock.stats()).as_object(); }
std::int64_t modelSetup::stat(const char* key) { return stats().at(key).as_int64(); }

httpResponse modelSetup::post(const std::string& path, const std::string& body) {
  return request(svc->port, "POST", path, body);
}

bool modelSetup::waitStat(const char* key, std::int64_t want, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // At least, not exactly: a counter may jump past the wanted value between two polls.
    if (stat(key) >= want) return true;
    std::this_thread::sleep_for(20ms);  // polling the mock's counters; bounded overall
  }
  return false;
}

std::size_t modelSetup::countLines(const std::string& needle) {
  std::size_t n = 0;
  // Adds one for each matching line, however often the needle occurs in it.
  for (const auto& l : svc->proc->stdoutLines()) n += l.find(needle) != std::string::npos;
  return n;
}

unsigned short metricsPortOf(zedoredProcess& svc) {
  const auto line = svc.proc->waitStderr("zedored: metrics on port ");
  if (!line) throw std::runtime_error("no metrics port");
  return static_cast<unsigned short>(std::stoi(line->substr(line->rfind(' ') + 1)));
}

std::string scrape(unsigned short port) {
  const auto r = request(port, "GET", "/metrics");
  if (r.status != 200) throw std::runtime_error("scrape failed");
  return r.body;
}

std::string valueOf(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name stops a prefix from matching: "hits" finds "hits 3" but neither
    // "hits_total 3" nor "hits{a=\"b\"} 3".
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "<absent>";
}

// Values are compared as text, so "1" does not equal "1.0". A scrape that is not answered with 200
// throws instead of being retried.
bool waitSeries(unsigned short port, const std::string& series, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (valueOf(scrape(port), series) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string header(const json::value& call, const std::string& name) {
  for (const auto& h : call.at("headers").as_array()) {
    const auto& pair = h.as_array();
    std::string k(pair[0].as_string());
    // Header names are case-insensitive in HTTP, and HTTP/2 sends them in lower case. The first
    // match wins.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return std::string(pair[1].as_string());
  }
  return "<absent>";
}

// No reply is read until every request is out, so the service can have all n in hand together.
int atomizeAllAtOnce(unsigned short port, int n) {
  std::vector<std::unique_ptr<rawConnection>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<rawConnection>(port));
    if (!conns.back()->send(atomizeRequest)) return -1;
  }
  int fromModel = 0;
  for (auto& c : conns) {
    auto r = c->read(false, std::chrono::seconds(60));
    if (!r) return -1;
    fromModel += r->body.find("\"model\":\"test-model\"") != std::string::npos;
  }
  return fromModel;
}

}  // namespace testsupport

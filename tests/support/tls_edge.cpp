/*
 * Runs the edge script as a child process, takes its ports and CA paths from one line of its
 * output, then probes until all the ports accept. Each start makes a new directory, and stop()
 * drops the child and deletes that directory. The constructor repeats this pair for up to three
 * attempts. The access log lies in the same directory, so it can be read only until the edge is
 * stopped.
 */
#include "support/tls_edge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Root may have nginx in an sbin directory that a plain user's PATH leaves out.
std::string searchPath() {
  std::string path;
  if (const char* p = std::getenv("PATH")) path = p;
  for (const char* d : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    // The extra directories come after the caller's own, which therefore win. With PATH unset the
    // first one gets no colon before it.
    path += std::string(path.empty() ? "" : ":") + d;
  }
  return path;
}

bool onPath(const std::string& name) {
  std::stringstream dirs(searchPath());
  for (std::string d; std::getline(dirs, d, ':');) {
    // Empty entries, which a shell would take as the current directory, are skipped.
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Tests the TCP handshake only; no TLS is spoken, so the certificates play no part in readiness.
bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zedored-edge-XXXXXX";
  // mkdtemp writes the name it chose over the X characters, so pattern holds the real directory
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("tls edge: no temp dir");
  return pattern;
}

}  // namespace

std::optional<std::string> tlsEdge::unavailable() {
  for (const char* tool : {"nginx", "openssl"}) {
    if (!onPath(tool)) {
      return std::string(tool) + " is not installed (scripts/install-tools.sh installs it)";
    }
  }
  return std::nullopt;
}

tlsEdge::tlsEdge(unsigned short upstreamPort, unsigned streams, unsigned requests) {
  // The edge picks its ports at random; one taken in the meantime makes nginx fail, and a
  // fresh start picks others.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(upstreamPort, streams, requests)) return;
    // Clears the child and directory of the failed attempt before start() overwrites dir. After
    // the last attempt it is needed as well, since a constructor that throws gets no destructor
    // call.
    stop();
  }
  throw std::runtime_error("tls edge did not come up");
}

tlsEdge::~tlsEdge() { stop(); }

bool tlsEdge::start(unsigned short upstreamPort, unsigned streams, unsigned requests) {
  dir = tempDir();
  // The child inherits nothing but PATH, so env is used to hand bash and the script the extended
  // search path.
  proc_ = std::make_unique<childProcess>(
      "/usr/bin/env",
      std::vector<std::string>{"PATH=" + searchPath(), "/bin/bash", TLS_EDGE_SCRIPT, dir,
                               std::to_string(upstreamPort)},
      envVars{{"EDGE_WORKERS", "0"},
              {"EDGE_STREAMS", std::to_string(streams == 0 ? 1000 : streams)},
              {"EDGE_HTTP2", streams == 0 ? "off" : "on"},
              {"EDGE_REQUESTS", std::to_string(requests == 0 ? 1000000 : requests)}});
  // The line holds words such as good=8443, which become map entries; a word without "=", like the
  // leading edge, is passed over.
  const auto line = proc_->waitStdout("edge ", 60s);
  if (!line) return false;
  std::map<std::string, std::string> fields;
  std::istringstream words(*line);
  for (std::string w; words >> w;) {
    if (const auto eq = w.find('='); eq != std::string::npos) fields[w.substr(0, eq)] = w.substr(eq + 1);
  }
  auto port = [&](const char* name) {
    // at() throws on a missing field, so a port cannot silently stay 0.
    return static_cast<unsigned short>(std::stoi(fields.at(name)));
  };
  good = port("good");
  other = port("other");
  expired = port("expired");
  wrongname = port("wrongname");
  untrusted = port("untrusted");
  caFile = fields.at("ca");
  caDir = fields.at("cadir");

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // A child that has ended will never open its ports; giving up here lets the next attempt begin
    // without waiting for the deadline.
    if (proc_->wait(0ms)) return false;
    bool all = true;
    // After the first refusal the remaining ports are not tried in this round.
    for (unsigned short p : {good, other, expired, wrongname, untrusted}) all = all && accepts(p);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // nginx gives no readiness line; a short pause between connection attempts bounds the cost.
    std::this_thread::sleep_for(10ms);
  }
}

void tlsEdge::stop() {
  proc_.reset();  // SIGKILL: with one nginx process and no master nothing outlives it
  if (!dir.empty()) {
    // With an error code remove_all reports failure without throwing, which matters because the
    // destructor comes through here.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // An empty dir marks the cleanup as done, so a second stop() does nothing.
    dir.clear();
  }
}

std::string tlsEdge::baseURL(unsigned short port, const std::string& host) {
  return "https://" + host + ":" + std::to_string(port) + "/v1";
}

std::vector<accessLine> tlsEdge::accessLog() const {
  std::vector<accessLine> out;
  std::ifstream in(dir + "/access.log");
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    accessLine a;
    f >> a.port >> a.protocol >> a.connection >> a.connectionRequests >> a.method >> a.uri >>
        a.status;
    // A line with fewer than seven fields, or with text where a number belongs, leaves f failed
    // and is dropped. A log that does not exist gives an empty list.
    if (f) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace testsupport

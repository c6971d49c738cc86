#pragma once
// Providers that fail in one particular way, and a burst of planning requests timed one by one.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

// tests/support/h2_provider.py: TLS and HTTP/2 that misbehave on purpose (see its modes).
class h2Provider {
 public:
  // Why it cannot run here (no Debian python3 with h2); nullopt when it can.
  static std::optional<std::string> unavailable();
  explicit h2Provider(const std::string& mode, int delayMs = 0);
  ~h2Provider();
  h2Provider(const h2Provider&) = delete;
  h2Provider& operator=(const h2Provider&) = delete;
  unsigned short port = 0;
  std::string certFile;  // trust this (SSL_CERT_FILE) to reach it
  // slow-handshake: the most connections it has held at once, accepted and waiting for their
  // TLS handshake to begin.
  int mostHandshakesAtOnce();

 private:
  std::string dir_;
  std::unique_ptr<childProcess> proc_;
};

// A listening socket nobody accepts from. blackHole: its backlog is filled first, so the
// kernel drops further SYNs and a connect never completes; otherwise connects complete and
// then nothing is ever said.
class deafListener {
 public:
  explicit deafListener(bool blackHole);
  ~deafListener();
  deafListener(const deafListener&) = delete;
  deafListener& operator=(const deafListener&) = delete;
  unsigned short port = 0;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

struct burstReply {
  bool read = false;       // a whole reply came back
  bool fromModel = false;  // its plan came from the model named test-model
  std::chrono::milliseconds after{0};  // from the burst's start
  std::string body;
};

// Sends request (raw bytes) on n connections at once, then waits up to limit for every reply
// and notes when each one was complete.
std::vector<burstReply> burst(unsigned short port, const std::string& request, int n,
                              std::chrono::seconds limit = std::chrono::seconds(120));

// The atomize request for a ticket whose description has this many bytes.
std::string atomizeWithDescription(std::size_t bytes);

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid);

}  // namespace testsupport

#pragma once
// The TLS + HTTP/2 edge of tools/tls-edge (nginx with a throw-away CA) in front of a mock
// provider, in a fresh directory that goes away with it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

// One line of the edge's access log.
struct accessLine {
  unsigned short port = 0;
  std::string protocol;    // as nginx names it: "HTTP/2.0", "HTTP/1.1"
  std::string connection;  // nginx's serial number of the client connection
  long connectionRequests = 0;
  std::string method;
  std::string uri;
  int status = 0;
};

class tlsEdge {
 public:
  // Why the edge cannot run on this machine (nginx or openssl missing); nullopt when it can.
  static std::optional<std::string> unavailable();

  // Starts the edge proxying to 127.0.0.1:upstreamPort and returns once every port accepts.
  // Throws when it does not come up.
  // streams: the HTTP/2 streams offered per connection; 0 speaks HTTP/1.1 only. requests: how
  // many a client connection serves before nginx ends it (GOAWAY over HTTP/2); 0 no end.
  explicit tlsEdge(unsigned short upstreamPort, unsigned streams = 1000, unsigned requests = 0);
  ~tlsEdge();
  tlsEdge(const tlsEdge&) = delete;
  tlsEdge& operator=(const tlsEdge&) = delete;

  // Two origins with certificates from the test CA, for localhost and 127.0.0.1 both.
  unsigned short good = 0;
  unsigned short other = 0;
  unsigned short expired = 0;    // test CA, validity over long ago
  unsigned short wrongname = 0;  // test CA, issued for wrong.invalid only
  unsigned short untrusted = 0;  // issued by a CA nobody trusts
  std::string caFile;            // the test CA as PEM
  std::string caDir;             // a hashed directory holding the test CA
  std::string dir;

  // "https://localhost:PORT/v1" for one of the ports above.
  static std::string baseURL(unsigned short port, const std::string& host = "localhost");
  std::vector<accessLine> accessLog() const;

 private:
  bool start(unsigned short upstreamPort, unsigned streams, unsigned requests);
  void stop();
  std::unique_ptr<childProcess> proc_;
};

}  // namespace testsupport

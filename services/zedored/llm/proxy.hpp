#pragma once
// Proxy choice from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (upper case first, then lower case),
// read once at start. Loopback and localhost targets never use a proxy.
#include <string>
#include <string_view>

namespace zedored {

struct proxySettings {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static proxySettings fromEnvironment();

  // The proxy URL for a request to url, or empty for a direct connection.
  std::string proxyFor(std::string_view url) const;
};

}  // namespace zedored

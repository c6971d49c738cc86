#pragma once
// Proxy choice from the configured HTTPS_PROXY, HTTP_PROXY and NO_PROXY. Loopback and localhost
// targets never use a proxy.
#include <string>
#include <string_view>

#include "base/config.hpp"

namespace zedored {

struct proxySettings {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static proxySettings from(const config& cfg);

  // The proxy URL for a request to url, or empty for a direct connection.
  std::string proxyFor(std::string_view url) const;
};

}  // namespace zedored

/*
 * Runs rows of environment variables and a target URL through the real configuration loading, and
 * checks which proxy the resulting settings give for that URL. Each row's variables become a
 * proxySettings in configured(), proxyFor answers for the URL, and the answer is compared as text.
 * The settings are built anew for each row, so rows share no state and their order does not
 * matter.
 */
#include "llm/proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zedored {
namespace {

struct proxyCase {
  std::vector<std::pair<const char*, const char*>> env;
  const char* url;
  const char* want;  // "" for a direct connection
};

// The proxy settings the service would make with exactly these variables set.
proxySettings configured(const std::vector<std::pair<const char*, const char*>>& env) {
  // The range constructor turns each pair of C strings into a pair of owned strings. This copy is
  // what the next line can move from, as env itself is const. A null pointer in a row would be
  // undefined behaviour here, so use "" for an empty value.
  std::vector<std::pair<std::string, std::string>> vars(env.begin(), env.end());
  return proxySettings::from(loadConfig(variables(std::move(vars))).value());
}

TEST(proxyTest, choosesProxyFromTheConfiguredVariables) {
  const std::vector<proxyCase> cases = {
      // Which variable applies, and upper case before lower case.
      {{{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://p:2"}},
       "https://api.x.com/v1",
       "http://sp:1"},
      {{{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://p:2"}},
       "http://api.x.com/v1",
       "http://p:2"},
      {{{"HTTP_PROXY", "http://p:2"}}, "https://api.x.com/", ""},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://a.com/",
       "http://up:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https://a.com/", "http://low:1"},
      {{{"http_proxy", "http://low:2"}}, "http://a.com/", "http://low:2"},
      {{}, "https://a.com/", ""},
      // A value without a scheme is an HTTP proxy; other schemes are kept.
      {{{"HTTPS_PROXY", "corp:3128"}}, "https://a.com/", "http://corp:3128"},
      {{{"HTTPS_PROXY", "https://corp:443"}}, "https://a.com/", "https://corp:443"},
      // Loopback targets are always direct.
      {{{"HTTP_PROXY", "p:1"}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://LOCALHOST/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://127.0.0.1/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://127.9.8.7:99/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://[::1]:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://128.0.0.1/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}}, "http://localhost.example/", "http://p:1"},
      // NO_PROXY: wildcard, domains and their subdomains, never a mere suffix.
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "https://a.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "https://a.b.example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}}, "https://a.example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
       "https://example.com.evil/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "Example.COM"}}, "https://API.example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       "https://example.com/",
       "http://p:1"},
      // Lists with spaces and empty entries.
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " a.org , ,example.com "}},
       "https://x.example.com/",
       ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.org,,b.org"}}, "https://c.org/", "http://p:1"},
      // Ports: an entry with a port matches only that port, default ports included.
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com:8443/", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com:443"}}, "https://example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:443"}},
       "http://example.com/",
       "http://p:1"},
      // Addresses and networks.
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.3:81/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.4/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.200.3.4/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://ten.example/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "192.168.1.7:8080"}}, "http://192.168.1.7:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "192.168.1.7:8080"}},
       "http://192.168.1.7/",
       "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, "http://[fe80::1]/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "2001:db8::5"}}, "http://[2001:db8::5]:9/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::5]:9"}}, "http://[2001:db8::5]:9/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::5]:9"}},
       "http://[2001:db8::5]:10/",
       "http://p:1"},
      // Not an http(s) URL at all.
      {{{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "p:1"}}, "ftp://a.com/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "not a url", ""},
  };
  for (const auto& c : cases) {
    std::string label = c.url;
    for (auto& [name, value] : c.env) label += std::string(" ") + name + "=" + value;
    SCOPED_TRACE(label);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(configured(c.env).proxyFor(c.url), c.want);
  }
}

}  // namespace
}  // namespace zedored

#pragma once
// Where the shared store is: ZEDORED_CACHE_URL read into its parts. The password is kept apart
// from everything that may be shown: errors name the part that is wrong, never its text, and
// describe() leaves the credentials out.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zedored {

struct storeEndpoint {
  enum class transport : std::uint8_t { tcp, tls, unixSocket };
  transport via = transport::tcp;
  std::string host;  // tcp and tls: a name or an address, without brackets
  std::uint16_t port = 6379;
  std::string path;      // unixSocket
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  std::uint32_t db = 0;

  // "redis://host:6379/0", "rediss://…", "unix:///path?db=1": no user or password.
  std::string describe() const;
};

// redis://[[user]:password@]host[:port][/db], rediss://… (TLS),
// unix://[[user]:password@]/path[?db=N]. User and password are percent-decoded. Errors are of kind
// badRequest and never quote the text.
result<storeEndpoint> parseStoreURL(std::string_view text);

}  // namespace zedored

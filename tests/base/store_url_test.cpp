// ZEDORED_CACHE_URL read into its parts, and its errors, none of which may quote the password.
#include "base/store_url.hpp"

#include <gtest/gtest.h>

#include "base/config.hpp"

namespace zedored {
namespace {

using via = storeEndpoint::transport;

TEST(StoreURL, ReadsEachForm) {
  struct row {
    const char* url;
    via t;
    const char* host;
    unsigned port;
    const char* path;
    const char* user;
    const char* password;
    unsigned db;
    const char* shown;
  };
  const row rows[] = {
      {"redis://cache", via::tcp, "cache", 6379, "", "", "", 0, "redis://cache:6379/0"},
      {"redis://:s3cret@10.0.0.5:7000/2", via::tcp, "10.0.0.5", 7000, "", "", "s3cret", 2,
       "redis://10.0.0.5:7000/2"},
      {"rediss://planner:p%40ss%3Aw@cache.example:6380", via::tls, "cache.example", 6380, "",
       "planner", "p@ss:w", 0, "rediss://cache.example:6380/0"},
      {"redis://:a@b@[::1]:6390/15", via::tcp, "::1", 6390, "", "", "a@b", 15,
       "redis://[::1]:6390/15"},
      {"redis://host/", via::tcp, "host", 6379, "", "", "", 0, "redis://host:6379/0"},
      {"unix:///run/redis/redis.sock", via::unixSocket, "", 6379, "/run/redis/redis.sock", "", "",
       0, "unix:///run/redis/redis.sock"},
      {"unix://u:pw@/tmp/r.sock?db=3", via::unixSocket, "", 6379, "/tmp/r.sock", "u", "pw", 3,
       "unix:///tmp/r.sock?db=3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const auto e = parseStoreURL(r.url);
    ASSERT_TRUE(e.ok()) << e.err().text();
    EXPECT_EQ(e->via, r.t);
    EXPECT_EQ(e->host, r.host);
    EXPECT_EQ(e->port, r.port);
    EXPECT_EQ(e->path, r.path);
    EXPECT_EQ(e->user, r.user);
    EXPECT_EQ(e->password, r.password);
    EXPECT_EQ(e->db, r.db);
    EXPECT_EQ(e->describe(), r.shown);
  }
}

TEST(StoreURL, RefusesWhatIsNoStoreAndNeverQuotesIt) {
  const char* rows[] = {
      "http://:hunter2@cache",         "redis://:hunter2@",
      "redis://:hunter2@cache:0",      "redis://:hunter2@cache:65536",
      "redis://:hunter2@cache:x",      "redis://:hunter2@cache:",
      "redis://:hunter2@cache/x",      "redis://:hunter2@cache/-1",
      "redis://:hunter2@cache?db=1",   "redis://hunter2@cache",
      "redis://:hunter2%zz@cache",     "redis://:@cache",
      "redis://:hunter2@[::1",         "redis://:hunter2@ca che",
      "redis://:hunter2@cache#f",      "unix://:hunter2@/",
      "unix://:hunter2@host/p.sock",   "unix://:hunter2@/p.sock?db=x",
      "unix://:hunter2@/p.sock?tls=1", "",
  };
  for (const char* url : rows) {
    SCOPED_TRACE(url);
    const auto e = parseStoreURL(url);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.err().text().find("hunter2"), std::string::npos) << e.err().text();
  }
  // Through the configuration: the variable is named, the value is not.
  const auto c = loadConfig(variables({{"ZEDORED_CACHE_URL", "redis://:hunter2@cache:99999"}}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err().text(), "ZEDORED_CACHE_URL: the port is not 1 to 65535");
}

}  // namespace
}  // namespace zedored

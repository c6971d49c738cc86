// What the shared store's part of the endpoints reads: the request's directives, the records of
// Idempotency-Key, and the cache entries it would serve.
#include "main/shared_plans.hpp"

#include <gtest/gtest.h>

#include "main/replies.hpp"

namespace zedored {
namespace {

// Each row fills a request by hand and compares all that is read from it. A quoted key is
// unescaped, so "a\\b" on the wire reads as a\b; parameters after the closing quote, a second
// field or an empty value make the key bad and leave it empty.
TEST(StoreDirectives, ReadCacheControlAndTheKey) {
  struct row {
    const char* cacheControl;
    const char* key;
    int keyFields;
    bool noCache, noStore, badKey;
    const char* keyRead;
  };
  // 255 bytes is the longest key accepted. The rows keep only c_str() pointers, so this string has
  // to outlive them.
  const std::string longKey(255, 'k');
  const row rows[] = {
      {"", "", 0, false, false, false, ""},
      {"no-cache", "", 0, true, false, false, ""},
      {"max-age=0, NO-STORE", "", 0, false, true, false, ""},
      {"no-cache=\"x\",no-store", "", 0, true, true, false, ""},
      {"", "abc-123", 1, false, false, false, "abc-123"},
      {"", "\"abc \\\"q\\\"\"", 1, false, false, true, ""},
      {"", "\"a\\\\b\"", 1, false, false, false, "a\\b"},
      {"", "\"abc\";p=1", 1, false, false, true, ""},
      {"", "abc", 2, false, false, true, ""},
      {"", "", 1, false, false, true, ""},
      {"", longKey.c_str(), 1, false, false, false, longKey.c_str()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.cacheControl) + " | " + r.key);
    request req{"POST", "/v1/atomize", r.key, r.keyFields, r.cacheControl};
    const storeDirectives d = directivesOf(req);
    EXPECT_EQ(d.noCache, r.noCache);
    EXPECT_EQ(d.noStore, r.noStore);
    // hasKey says only that the field was sent: an empty value in one field gives hasKey and
    // badKey together, so badKey has to be looked at before key is used.
    EXPECT_EQ(d.hasKey, r.keyFields > 0);
    EXPECT_EQ(d.badKey, r.badKey);
    EXPECT_EQ(d.key, r.keyRead);
  }
}

TEST(IdempotencyRecord, RoundTripsAndRefusesWhatItDidNotWrite) {
  idempotencyRecord done;
  done.done = true;
  done.fingerprint = std::string(64, 'a');
  done.status = 200;
  done.headers = {{"Cache-Status", "zedored; fwd=miss; stored"}, {"X-Other", "dropped"}};
  // The record is itself made of lines, so a body with a blank line and a trailing newline shows
  // that the decoder takes the rest as it is instead of splitting it.
  done.body = "{\"x\":1}\n\nwith lines\n";
  const std::string text = encodeRecord(done);
  const auto back = decodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->done);
  EXPECT_EQ(back->status, 200u);
  // Two headers went in and one comes back: X-Other is dropped on the way, Cache-Status is kept.
  ASSERT_EQ(back->headers.size(), 1u);
  EXPECT_EQ(back->headers[0].first, "Cache-Status");
  EXPECT_EQ(back->body, done.body);
  // A record is pending until done is set, and needs no more than its fingerprint.
  idempotencyRecord pending;
  pending.fingerprint = std::string(64, 'b');
  EXPECT_FALSE(decodeRecord(encodeRecord(pending))->done);

  const std::string fp(64, 'c');
  // Each row spoils one part of the layout: a state that is neither pending nor done, a short
  // fingerprint, text after a pending record, status 99, a header that is not kept, nine headers
  // announced with none following, another version mark.
  for (const std::string& bad : std::vector<std::string>{
           std::string(), std::string("zi1\n"), "zi1\ndone\n" + fp + "\n",
           "zi1\nlater\n" + fp + "\n", "zi1\npending\nxyz\n", "zi1\npending\n" + fp + "\nmore",
           "zi1\ndone\n" + fp + "\n99\n0\n", "zi1\ndone\n" + fp + "\n200\n1\nX-Evil\nv\n",
           "zi1\ndone\n" + fp + "\n200\n9\n", "zi2\npending\n" + fp + "\n"}) {
    EXPECT_FALSE(decodeRecord(bad)) << bad;
  }
}

TEST(CachedBody, OnlyTheModelPathsOwnBytesAreServed) {
  std::vector<subTask> tasks(2);
  tasks[0] = {"A", "a <b>", std::vector<std::string>{"x"}, 0.6667, {}};
  tasks[1] = {"B", "b", std::nullopt, 0.3333, {}};
  reply w;
  writeJSON(w, 200, atomizeReply{"test-model", "notes", tasks});
  const std::string body = w.body;
  EXPECT_TRUE(validCachedBody(planEndpoint::atomize, body));
  // The endpoint is part of the check: the same bytes hold a tasks list, which an extend reply
  // does not have.
  EXPECT_FALSE(validCachedBody(planEndpoint::extend, body));
  // The comparison is down to the byte: a missing last newline, a space in front or one newline
  // more is enough to refuse a body that would still parse as JSON.
  for (const std::string& bad : std::vector<std::string>{
           body.substr(0, body.size() - 1), " " + body, body + "\n",
           std::string("{\"model\":\"m\",\"notes\":\"\",\"tasks\":[]}\n"),
           std::string("{\"model\":\"\",\"notes\":\"\",\"tasks\":[{\"title\":\"t\"}]}\n"),
           std::string("{\"Model\":\"m\"}\n")}) {
    EXPECT_FALSE(validCachedBody(planEndpoint::atomize, bad)) << bad;
  }
  reply e;
  writeJSON(e, 200, extendReply{"test-model", "n", tasks[0]});
  EXPECT_TRUE(validCachedBody(planEndpoint::extend, e.body));
}

}  // namespace
}  // namespace zedored

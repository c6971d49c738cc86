// The store's protocol: commands as written, and replies read whole however their bytes arrive.
#include "store/resp.hpp"

#include <gtest/gtest.h>

#include "store/digest.hpp"

namespace zedored {
namespace {

TEST(Resp, WritesCommandsAsBulkStrings) {
  std::string out;
  appendCommand(out, {"SET", "k", std::string_view("a\r\nb\0c", 6)});
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$6\r\na\r\nb\0c\r\n", 32));
}

// Every split of a pipelined stream into two feeds gives the same replies in the same order.
TEST(Resp, ReadsRepliesSplitAnywhere) {
  const std::string stream =
      "+OK\r\n$-1\r\n:42\r\n-WRONGPASS invalid\r\n$5\r\nab\r\nc\r\n*2\r\n$1\r\nx\r\n*1\r\n:-7\r\n"
      "*-1\r\n$0\r\n\r\n";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    respReader r(1024);
    std::vector<storeReply> got;
    for (const std::string_view part :
         {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      ASSERT_TRUE(r.feed(part).ok());
      for (;;) {
        auto next = r.next();
        ASSERT_TRUE(next.ok());
        if (!next->has_value()) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 8u);
    EXPECT_TRUE(got[0].isOK());
    EXPECT_EQ(got[1].kind, storeReply::type::nil);
    EXPECT_EQ(got[2].integer, 42);
    EXPECT_EQ(got[3].kind, storeReply::type::error);
    EXPECT_EQ(got[3].text, "WRONGPASS invalid");
    EXPECT_EQ(got[4].text, "ab\r\nc");
    ASSERT_EQ(got[5].items.size(), 2u);
    EXPECT_EQ(got[5].items[1].items[0].integer, -7);
    EXPECT_EQ(got[6].kind, storeReply::type::nil);
    EXPECT_EQ(got[7].kind, storeReply::type::text);
    EXPECT_EQ(got[7].text, "");
  }
}

TEST(Resp, RefusesWhatIsNotRESPOrTooLarge) {
  for (const std::string_view bad : {"?what\r\n", ":12x\r\n", "$abc\r\n"}) {
    SCOPED_TRACE(bad);
    respReader r(1024);
    ASSERT_TRUE(r.feed(bad).ok());
    EXPECT_FALSE(r.next().ok());
  }
  respReader r(16);
  EXPECT_TRUE(r.feed("$100\r\n").ok());
  EXPECT_FALSE(r.feed(std::string(20, 'x')).ok());
}

TEST(Digest, IsSHA256AndPartsDoNotRunTogether) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256().part("ab").part("c").hex(), sha256().part("a").part("bc").hex());
}

}  // namespace
}  // namespace zedored

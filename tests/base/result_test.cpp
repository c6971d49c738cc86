#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zedored {
namespace {

// Reading the side a result does not hold is a caller's mistake; checked builds stop right there
// instead of reading through a null pointer later.
#ifndef NDEBUG
TEST(ResultDeathTest, ReadingTheSideItDoesNotHoldStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  result<std::string> failed = error::transport("down");
  result<std::string> held = std::string("plan");
  result<void> fine;
  EXPECT_DEATH((void)failed.value(), "value\\(\\) on an error");
  EXPECT_DEATH((void)failed->size(), "value\\(\\) on an error");
  EXPECT_DEATH((void)held.err(), "err\\(\\) on a value");
  EXPECT_DEATH((void)fine.err(), "err\\(\\) on success");
}
#endif

TEST(Result, HoldsOneSide) {
  result<std::string> held = std::string("plan");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, "plan");
  result<std::string> failed = error::providerStatus("llm api status 500");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().kind(), errorKind::providerStatus);
  EXPECT_EQ(failed.err().text(), "llm api status 500");
}

}  // namespace
}  // namespace zedored

/*
 * Checks tokenAccepted on pairs of token and header value: with an empty token both headers pass,
 * otherwise only "Bearer", one space and the exact token do.
 */
#include <gtest/gtest.h>

#include "http/gate.hpp"

namespace zedored {
namespace {

TEST(TokenGate, Table) {
  const struct {
    const char* token;
    const char* header;
    bool pass;
  } rows[] = {
      {"", "", true},
      {"", "anything", true},
      {"s3cret", "Bearer s3cret", true},
      {"s3cret", "", false},
      {"s3cret", "bearer s3cret", false},
      {"s3cret", "Bearer\ts3cret", false},
      {"s3cret", "Bearer  s3cret", false},
      {"s3cret", "Bearer s3cre", false},
      {"s3cret", "Bearer s3cretX", false},
      {"s3cret ", "Bearer s3cret", false},
      {" s3cret", "Bearer  s3cret", true},
  };
  // Spaces count as part of the token: " s3cret" matches two spaces after Bearer.
  for (const auto& r : rows) {
    EXPECT_EQ(tokenAccepted(r.token, r.header), r.pass) << "[" << r.token << "] [" << r.header << "]";
  }
}

}  // namespace
}  // namespace zedored

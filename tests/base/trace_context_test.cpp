#include "base/trace_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zedored {
namespace {

TEST(TraceContext, WhichTraceparentsAreValidAndWhatGoesOn) {
  const std::string ids = "-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-";
  const std::string good = "00" + ids + "01";
  const struct {
    std::string value;
    std::string forwarded;  // "" for not valid
  } cases[] = {
      {good, good},
      {"00" + ids + "00", "00" + ids + "00"},  // not sampled
      {"00" + ids + "ff", "00" + ids + "ff"},  // version 00 goes on as it came
      // A later version goes on as version 00 of its fields, whatever follows them.
      {"01" + ids + "01-later", good},
      {"01" + ids + "01", good},
      {"01" + ids + "01-\"\xff", good},
      {"01" + ids + "01-" + std::string(3000, 'x'), good},
      {"fe" + ids + "03-", good},  // of the flags, only the sampled bit
      {"01" + ids + "02", "00" + ids + "00"},
      {good + "-x", ""},  // version 00 has nothing after the flags
      {"01" + ids + "01x", ""},
      {"01" + ids + "01\"\xff", ""},
      {"ff" + ids + "01", ""},                                          // forbidden version
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", ""},  // zero trace-id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", ""},  // zero parent-id
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", ""},  // upper case
      {"00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01", ""},  // dashes misplaced
      {"0g" + ids + "01", ""},
      {"00" + ids + "0g", ""},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", ""},  // no flags
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = forwardedTraceparent(c.value);
    EXPECT_EQ(got ? std::string(got->view()) : "", c.forwarded) << c.value;
  }
  EXPECT_EQ(traceIdOf(good), "4bf92f3577b34da6a3ce929d0e0e4736");
}

std::string members(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  return s;
}

TEST(TraceContext, WhichTracestatesAreForwarded) {
  const struct {
    std::string value;
    bool forwarded;
  } cases[] = {
      {"congo=t61rcWkgMzE,rojo=00f067aa0ba902b7", true},
      {"a=" + std::string(254, 'x') + ",b=" + std::string(253, 'x'), true},  // 512 bytes
      {"a=" + std::string(254, 'x') + ",b=" + std::string(254, 'x'),
       false},  // beyond what every hop keeps
      {members(32), true},
      {members(33), false},
      {"a=1,,b=2, ", true},  // empty members are allowed
      {"a=1 ,\tb=2", true},  // as is whitespace around members
      {"a=x y", true},
      {"tenant1@sys-2=v", true},
      {"1tenant@sys=v,a_b-c*d/e=v", true},
      {std::string(256, 'a') + "=v", true},
      {std::string(257, 'a') + "=v", false},
      {"t@" + std::string(14, 's') + "=v", true},
      {"t@" + std::string(15, 's') + "=v", false},
      {"a=" + std::string(256, 'v'), true},
      {"a=" + std::string(257, 'v'), false},
      {"a=1,a=2", false},  // a key once
      {"A=1", false},
      {"1a=1", false},
      {"t@1s=1", false},
      {"t@=1", false},
      {"@s=1", false},
      {"a", false},
      {"=1", false},
      {"a=", false},
      {"a=1=2", false},
      {"a=1,b", false},
      {"a=x\ty", false},
      {"a=\x01", false},
      {"a=\xc3\xa9", false},
      {"\"\xff", false},
      {",", false},  // nothing to hand on
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardableTracestate(c.value), c.forwarded) << c.value;
}

}  // namespace
}  // namespace zedored

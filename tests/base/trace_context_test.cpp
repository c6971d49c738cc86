/*
 * Checks which trace headers are accepted: a table of traceparent strings goes through
 * validTraceparent, traceIdOf then reads the id out of the good one, and tracestate strings go
 * through forwardableTracestate.
 */
#include "base/trace_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zedored {
namespace {

TEST(TraceContext, WhichTraceparentsAreValid) {
  // Two version digits, 32 of trace-id, 16 of parent-id and two of flags, with three dashes: 55
  // characters.
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {good, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},  // not sampled
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later", true},  // a later version
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {good + "-x", false},  // version 00 has nothing after the flags
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},  // forbidden version
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},  // zero trace-id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},  // zero parent-id
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // upper case
      {"00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01", false},  // dashes misplaced
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},  // no flags
      {"", false},
  };
  // A wrong row prints its value and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(validTraceparent(c.value), c.valid) << c.value;
  EXPECT_EQ(traceIdOf(good), "4bf92f3577b34da6a3ce929d0e0e4736");
}

TEST(TraceContext, WhichTracestatesAreForwarded) {
  EXPECT_TRUE(forwardableTracestate("congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"));
  // The limit of 512 is inclusive, and a run of letters without "=" passes, so key=value syntax is
  // not required.
  EXPECT_TRUE(forwardableTracestate(std::string(512, 'a')));
  EXPECT_FALSE(forwardableTracestate(std::string(513, 'a')));  // beyond what every hop keeps
  // Refused for content, not length: 0x01 is a control byte, and 0xc3 0xa9 below is a UTF-8 letter
  // outside ASCII.
  EXPECT_FALSE(forwardableTracestate("a=\x01"));
  EXPECT_FALSE(forwardableTracestate("a=\xc3\xa9"));
  EXPECT_FALSE(forwardableTracestate(""));
}

}  // namespace
}  // namespace zedored

// What a call that ran out of time says about where its time went.
#include "llm/wait_report.hpp"

#include <gtest/gtest.h>

namespace zedored {
namespace {

using std::chrono::milliseconds;

TEST(WaitReport, NamesEachWaitThatTookTime) {
  const struct {
    milliseconds total;
    // The first flag picks "connecting" over "waiting for a connection", the second "reading the
    // reply" over "waiting for the reply".
    callWaits waits;
    const char* text;
  } rows[] = {
      {milliseconds(3000), {milliseconds(3000)}, "timeout after 3.00 s (3.00 s queued)"},
      {milliseconds(3004),
       {milliseconds(2400), milliseconds(4), false, milliseconds(600), false},
       "timeout after 3.00 s (2.40 s queued, 0.60 s waiting for the reply)"},
      {milliseconds(3000),
       {milliseconds(0), milliseconds(3000), true, milliseconds(0), false},
       "timeout after 3.00 s (3.00 s connecting)"},
      {milliseconds(3000),
       {milliseconds(1000), milliseconds(2000), false, milliseconds(0), false},
       "timeout after 3.00 s (1.00 s queued, 2.00 s waiting for a connection)"},
      {milliseconds(110000),
       {milliseconds(0), milliseconds(12), true, milliseconds(109988), true},
       "timeout after 110.00 s (0.01 s connecting, 109.99 s reading the reply)"},
      {milliseconds(2), {}, "timeout after 0.00 s"},
  };
  for (const auto& r : rows) EXPECT_EQ(waitedText("timeout", r.total, r.waits), r.text);
}

}  // namespace
}  // namespace zedored

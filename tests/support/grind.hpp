#pragma once
// Bytes as reads may deliver them (Beast's parsegrind): whole, then split in two at every
// offset. check gets the pieces in order and asserts what must hold whatever the split; the
// grinding stops at the first split that fails, so one fault reads as one failure.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

template <class Check>
void grind(std::string_view bytes, Check check) {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int before = result->total_part_count();
  {
    SCOPED_TRACE("in one piece");
    check(std::vector<std::string_view>{bytes});
  }
  for (std::size_t at = 0; at <= bytes.size() && result->total_part_count() == before; ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    check(std::vector<std::string_view>{bytes.substr(0, at), bytes.substr(at)});
  }
}

}  // namespace testsupport

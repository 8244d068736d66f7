#include "common/monotonic_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brantwick {
namespace {

TEST(ReportDue, FirstTimeThenOnceAMinute) {
  const struct {
    const char* what;
    std::int64_t told, now;
    bool due;
    std::int64_t told_after;
  } cases[] = {
      {"never told", 0, 5'000, true, 5'000},
      {"told a second ago", 4'000, 5'000, false, 4'000},
      {"told just under a minute ago", 5'000, 64'999, false, 5'000},
      {"told a minute ago", 5'000, 65'000, true, 65'000},
      {"told long ago", 5'000, 900'000, true, 900'000},
  };
  for (const auto& c : cases) {
    std::int64_t told = c.told;
    EXPECT_EQ(report_due(told, c.now), c.due) << c.what;
    EXPECT_EQ(told, c.told_after) << c.what;
  }
}

}  // namespace
}  // namespace brantwick

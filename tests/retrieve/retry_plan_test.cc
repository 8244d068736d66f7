// The pure decisions about a retrieval's end: what its status means, and when
// it is tried again.
#include <gtest/gtest.h>

#include <string>

#include "retrieve/running.h"

namespace brantwick {
namespace {

// Of the exit codes listed, only 0 succeeds and only 75 is tried again. A signal of any number, 0
// included, is tried again, and every other listed exit fails.
TEST(Outcome, StatusAndSignalTellWhatFollows) {
  const struct {
    bool by_signal;
    int code;
    retrieval_outcome outcome;
  } cases[] = {
      {false, 0, retrieval_outcome::success},
      {false, 75, retrieval_outcome::retry},
      {true, 15, retrieval_outcome::retry},  // the deadline's SIGTERM
      {true, 9, retrieval_outcome::retry},
      {true, 0, retrieval_outcome::retry},
      {false, 1, retrieval_outcome::failed},
      {false, 64, retrieval_outcome::failed},  // a device name refused
      {false, 74, retrieval_outcome::failed},
      {false, 76, retrieval_outcome::failed},
      {false, 255, retrieval_outcome::failed},
  };
  // Streaming the flag and the code after the check names the failing row, which the table alone
  // would not.
  for (const auto& c : cases)
    EXPECT_EQ(outcome_of(c.by_signal, c.code), c.outcome) << c.by_signal << " " << c.code;
}

constexpr std::int64_t t0 = 1'765'594'800'000;  // the first failure
// An hour in milliseconds, the cap that the doubling delay runs into.
constexpr std::int64_t hour = 3'600'000;

// delay_s is the base delay in seconds, tries counts attempts and now is the clock in
// milliseconds. jitter is signed, and 1000 moves the delay by a tenth. step and delay_ms are what
// plan_retry must return.
struct retry_case {
  const char* name;
  std::uint32_t delay_s;
  unsigned tries;
  std::int64_t now;
  int jitter;
  retry_step step;
  std::int64_t delay_ms;
};

// The delay doubles with each try. With 60 s, try 3 gives 60'000 × 4 = 240'000 ms, and try 7 would
// give 3'840'000, which is over the hour cap. Jitter acts after the cap: 3'600'000 − 360'000. Once
// now is 24 hours past t0, it gives up.
const retry_case retry_cases[] = {
    {"FirstRetryAfterTheDelay", 60, 1, t0, 0, retry_step::retry, 60'000},
    {"EachNextTwiceAsFar", 60, 2, t0, 0, retry_step::retry, 120'000},
    {"ThirdFourTimes", 60, 3, t0, 0, retry_step::retry, 240'000},
    {"CappedAtAnHour", 60, 7, t0, 0, retry_step::retry, hour},
    {"CappedFarOn", 60, 4'000'000'000u, t0, 0, retry_step::retry, hour},
    {"DelayLongerThanAnHourIsItsOwnCap", 7200, 3, t0, 0, retry_step::retry, 7'200'000},
    {"JitterUpToATenthLater", 60, 1, t0, 1000, retry_step::retry, 66'000},
    {"JitterUpToATenthSooner", 60, 1, t0, -1000, retry_step::retry, 54'000},
    {"JitterBeyondItsRangeIsClamped", 60, 1, t0, 5000, retry_step::retry, 66'000},
    {"JitterOnTheCap", 60, 9, t0, -1000, retry_step::retry, hour - hour / 10},
    {"JustUnderADayStillRetries", 60, 30, t0 + 24 * hour - 1, 0, retry_step::retry, hour},
    {"ADayAfterTheFirstFailureGivesUp", 60, 30, t0 + 24 * hour, 0, retry_step::give_up,
     0},
    {"ZeroNeverRetries", 0, 1, t0, 0, retry_step::never, 0},
};

class RetryPlan : public ::testing::TestWithParam<retry_case> {};

TEST_P(RetryPlan, Schedules) {
  const retry_case& c = GetParam();
  // t0 is always the first failure, so only now moves a case toward giving up.
  const retry_plan plan = plan_retry(c.delay_s, c.tries, t0, c.now, c.jitter);
  EXPECT_EQ(plan.step, c.step);
  EXPECT_EQ(plan.delay_ms, c.delay_ms);
}

// Each instance is reported by its row's name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, RetryPlan, ::testing::ValuesIn(retry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// 54'499 ms says 54 and 54'500 says 55, so halves round up. 900 and 0 both say 1.
TEST(RetryPlan, DelaySaidIsRoundedToWholeSecondsAndAtLeastOne) {
  EXPECT_EQ(delay_seconds_said(54'000), 54u);
  EXPECT_EQ(delay_seconds_said(54'499), 54u);
  EXPECT_EQ(delay_seconds_said(54'500), 55u);
  EXPECT_EQ(delay_seconds_said(900), 1u);
  EXPECT_EQ(delay_seconds_said(0), 1u);
}

}  // namespace
}  // namespace brantwick

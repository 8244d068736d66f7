#include "watch/service_status.h"

#include <gtest/gtest.h>

namespace brantwick {
namespace {

TEST(StatusDueAt, FollowsTheCountsAtMostOnceASecond) {
  service_status told;
  told.told = true;
  told.told_at_ms = 5000;
  told.queued = 3;
  told.running = 2;
  const struct {
    const char* name;
    service_status status;
    unsigned queued, running;
    bool pass_ended;
    std::int64_t due;
  } cases[] = {
      {"nothing told yet", service_status{}, 0, 0, false, 0},
      {"nothing told yet, after a pass", service_status{}, 7, 1, true, 0},
      // A wait in which nothing ended or started says nothing.
      {"same counts amid a wait", told, 3, 2, false, INT64_MAX},
      {"a retrieval ended", told, 3, 1, false, 6000},
      {"one started from the queue", told, 2, 3, false, 6000},
      {"the queue grew", told, 4, 2, false, 6000},
      // After a pass, a second after the last, whatever the counts.
      {"after a pass, same counts", told, 3, 2, true, 6000},
      {"after a pass, new counts", told, 0, 0, true, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_due_at(c.status, c.queued, c.running, c.pass_ended), c.due);
  }
}

}  // namespace
}  // namespace brantwick

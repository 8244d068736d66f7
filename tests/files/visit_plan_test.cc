// Which files a pass after a wake visits, and when a pass is a full one.
#include "files/visit_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace brantwick {
namespace {

struct visit_case {
  const char* name;
  wake_facts facts;
  std::size_t count;
  std::vector<std::size_t> visit;
};

TEST(VisitPlan, AWakeVisitsWhatTheWatchesNamedAndWhatNoWatchSpeaksFor) {
  const visit_case cases[] = {
      {"nothing named: nothing visited", {false, {}, {}}, 10000, {}},
      {"one named of ten thousand", {false, {4711}, {}}, 10000, {4711}},
      {"named twice, by a file and its directory", {false, {7, 3, 7}, {}}, 10, {3, 7}},
      {"standing ones with the named, in list order",
       {false, {9}, {2, 9, 5}},
       10,
       {2, 5, 9}},
      {"a place beyond the list (let go meanwhile)", {false, {3, 12}, {10}}, 10, {3}},
      {"a full pass visits every file", {true, {1}, {}}, 4, {0, 1, 2, 3}},
      {"a full pass over no file", {true, {}, {}}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files_to_visit(c.facts, c.count), c.visit);
  }
}

TEST(VisitPlan, AFullPassComesFirstAfterLostEventsAndEveryTenMinutes) {
  const struct {
    const char* name;
    bool first, lost;
    std::int64_t now, last_full;
    bool full;
  } cases[] = {
      {"the first pass", true, false, 0, 0, true},
      {"events lost", false, true, 1'000, 500, true},
      {"a wake soon after a full pass", false, false, 9'999, 0, false},
      {"a wake nearly ten minutes after", false, false, 599'999, 0, false},
      {"ten minutes after one", false, false, 600'000, 0, true},
      {"long after one", false, false, 1'000'000, 5'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_pass_due(c.first, c.lost, c.now, c.last_full), c.full);
  }
}

TEST(VisitPlan, MatchesAreLookedForOnlyWhenSomethingMayHaveChangedThem) {
  const struct {
    const char* name;
    bool full, changed, unwatched, look;
  } cases[] = {
      {"an idle wake", false, false, false, false},
      {"a full pass", true, false, false, true},
      {"a pattern's directory changed", false, true, false, true},
      {"a pattern's directory that cannot be watched", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_due(c.full, c.changed, c.unwatched), c.look);
  }
}

}  // namespace
}  // namespace brantwick

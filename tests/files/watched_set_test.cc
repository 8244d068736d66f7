// What the patterns' matches change in the watched set, the bound, and the
// books that keep a file reached by several names from being read twice.
#include "files/watched_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantwick {
namespace {

TEST(WatchedSet, AddsNewMatchesAndLetsGoWhatIsGone) {
  const std::vector<set_member> watched = {
      {"/l/named.log", true, false},    // named: never let go
      {"/l/a.log", false, false},       // still matched
      {"/l/gone.log", false, false},    // matched no more: let go
      {"/l/rotated.log", false, true},  // matched no more, still followed: kept
  };
  const std::vector<std::string_view> matched = {"/l/a.log", "/l/named.log",
                                                 "/l/new.log"};
  const set_change change = plan_watched_set(watched, matched);
  EXPECT_EQ(change.added, (std::vector<std::size_t>{2}));
  EXPECT_EQ(change.let_go, (std::vector<std::size_t>{2}));
}

TEST(WatchedSet, NothingMatchedLetsGoEveryFoundFile) {
  const std::vector<set_member> watched = {{"/l/a.log", false, false},
                                           {"/l/b.log", true, false}};
  const set_change change = plan_watched_set(watched, {});
  EXPECT_TRUE(change.added.empty());
  EXPECT_EQ(change.let_go, (std::vector<std::size_t>{0}));
}

struct bound_case {
  const char* name;
  std::vector<std::int64_t> modified;
  std::size_t room;
  std::vector<bool> out;
};

TEST(WatchedSet, TheBoundLeavesOutTheOldest) {
  const bound_case cases[] = {
      {"within", {5, 1, 3}, 3, {false, false, false}},
      {"one over", {5, 1, 3}, 2, {false, true, false}},
      {"today's kept", {10, 20, 30, 40, 1000}, 1, {true, true, true, true, false}},
      {"ties to the earlier", {7, 7, 7}, 2, {false, false, true}},
      {"no room", {1, 2}, 0, {true, true}},
  };
  for (const bound_case& c : cases)
    EXPECT_EQ(left_out_by_bound(c.modified, c.room), c.out) << c.name;
}

// A file read by one name in this pass is read on from there by the next.
TEST(ReadBooks, ASecondNameGoesOnWhereTheFirstStopped) {
  read_books books;
  const file_key file{8, 42};
  const file_key other{8, 43};
  EXPECT_EQ(read_start(books, file, 0, 100), 0);
  ASSERT_TRUE(note_read(books, file, 100));
  EXPECT_EQ(read_start(books, file, 0, 100), 100);   // a new name: from where read
  EXPECT_EQ(read_start(books, file, 40, 120), 100);  // behind: never back
  EXPECT_EQ(read_start(books, file, 110, 120), 110);
  EXPECT_EQ(read_start(books, other, 0, 100), 0);
  EXPECT_EQ(read_start(books, {9, 42}, 0, 100), 0);  // another device
  EXPECT_EQ(read_start(books, file, 0, 50), 0);      // shorter: another file now

  // The pass before counts for a name that goes on, not for one that starts
  // over (a file found new, truncated or replaced).
  turn_pass(books);
  EXPECT_EQ(read_start(books, file, 40, 120), 100);
  EXPECT_EQ(read_start(books, file, 0, 120), 0);
  turn_pass(books);
  EXPECT_EQ(read_start(books, file, 40, 120), 40);
}

}  // namespace
}  // namespace brantwick

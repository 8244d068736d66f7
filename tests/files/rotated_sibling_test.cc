#include "files/rotated_sibling.h"

#include <gtest/gtest.h>

#include <string>

namespace brantwick {
namespace {

TEST(RotatedName, IsTheWatchedNameWithAJointAndMore) {
  const struct {
    std::string name;
    bool rotated;
  } cases[] = {
      {"devices.log.1", true},
      {"devices.log-20261213", true},
      {"devices.log_old", true},
      {"devices.log.1.bak", true},
      // Nothing after the joint, or no joint: not one that rotation made.
      {"devices.log", false},
      {"devices.log.", false},
      {"devices.log-", false},
      {"devices.log1", false},
      {"devices.logx.1", false},
      {"devices.lo.1", false},
      {"other.log.1", false},
      {"xdevices.log.1", false},
      {"Devices.log.1", false},
      // Compressed: never appended to, and no lines as they stand.
      {"devices.log.1.gz", false},
      {"devices.log-20261213.bz2", false},
      {"devices.log.2.xz", false},
      {"devices.log.2.zst", false},
      {"devices.log.2.lz4", false},
      {"devices.log.2.Z", false},
      {"devices.log.gz", false},
      // Only those suffixes, as they are spelt.
      {"devices.log.2.z", true},
      {"devices.log.2.gzip", true},
      {"devices.log.gz.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_rotated_name(c.name, "devices.log"), c.rotated);
  }
  EXPECT_FALSE(is_rotated_name(".1", ""));
}

TEST(UnseenSibling, IsRegularUnknownAndBornAfterTheLastRead) {
  constexpr std::int64_t read_at = 1'000'000;
  const struct {
    const char* name;
    std::string entry;
    sibling_look look;
    bool unseen;
  } cases[] = {
      {"born after", "devices.log.1", {true, false, read_at + 1, read_at + 5}, true},
      {"born before, written after",
       "devices.log.1",
       {true, false, read_at - 1, read_at + 5},
       false},
      {"born as it was read",
       "devices.log.1",
       {true, false, read_at, read_at + 5},
       false},
      // No birth time: its change tells.
      {"changed after", "devices.log.1", {true, false, 0, read_at + 1}, true},
      {"changed before", "devices.log.1", {true, false, 0, read_at - 1}, false},
      {"known to the tracker",
       "devices.log.1",
       {true, true, read_at + 1, read_at + 5},
       false},
      {"not regular", "devices.log.1", {false, false, read_at + 1, read_at + 5}, false},
      {"compressed", "devices.log.1.gz", {true, false, read_at + 1, read_at + 5}, false},
      {"another name", "devices.old", {true, false, read_at + 1, read_at + 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unseen_sibling(c.entry, "devices.log", c.look, read_at), c.unseen);
  }
}

TEST(UnseenSibling, OlderFirstByBirthElseByChange) {
  const sibling_look born1{true, false, 10, 50}, born2{true, false, 20, 40};
  const sibling_look changed1{true, false, 0, 30}, changed2{true, false, 0, 60};
  EXPECT_TRUE(older_sibling(born1, born2));
  EXPECT_FALSE(older_sibling(born2, born1));
  EXPECT_TRUE(older_sibling(changed1, changed2));
  EXPECT_FALSE(older_sibling(changed2, changed1));
  EXPECT_TRUE(older_sibling(changed1, born1)) << "one without a birth: by change";
}

}  // namespace
}  // namespace brantwick

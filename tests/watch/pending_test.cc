/*
 * Checks the queue of pending change notices that note_change_line fills from log lines: one entry
 * per device text, kept in order of first appearance and holding the detail of that device's first
 * line. The fixture owns the config, the queue and a watched file, and empties the queue when each
 * test ends. Entries are read by walking the list from the head's next link, so the head itself is
 * never an entry. Further tests cover a full queue, clearing, and a device index marked
 * incomplete.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/read_work.h"

namespace brantwick {
namespace {

struct pending_fixture : ::testing::Test {
  watch_config config;
  pending_changes pending;
  watched_file file;
  ~pending_fixture() override { clear_pending(pending); }

  // Each line as read in a pass of its own: these tests tell the queue's
  // rules, not the pass's (one retrieval per device and pass).
  void note(std::string line) {
    forget_pass_devices(pending.in_pass);
    note_change_line(config, pending, file, line.data());
  }

  std::vector<std::pair<std::string, std::string>> entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const change_notice* e = pending.head.next.get(); e; e = e->next.get())
      out.emplace_back(e->device.value_or("<none>"), e->detail.value_or("<none>"));
    return out;
  }
};

using Pending = pending_fixture;
using entry_list = std::vector<std::pair<std::string, std::string>>;

TEST_F(Pending, SecondLineOfADeviceKeepsTheFirstDetail) {
  note("Mar 3 10:15:02 edge1 first %SYS-5-CONFIG_I\n");
  note("Mar 3 10:16:02 edge1 second %SYS-5-CONFIG_I\n");
  EXPECT_EQ(entries(), (entry_list{{"edge1", "first %SYS-5-CONFIG_I\n"}}));
}

TEST_F(Pending, DevicesKeepTheOrderOfFirstAppearance) {
  note("Mar 3 10:15:02 c one\n");
  note("Mar 3 10:15:02 a two\n");
  note("Mar 3 10:15:02 c three\n");
  note("Mar 3 10:15:02 b four\n");
  EXPECT_EQ(entries(), (entry_list{{"c", "one\n"}, {"a", "two\n"}, {"b", "four\n"}}));
}

TEST_F(Pending, DeviceTextsCompareExactly) {
  note("Mar 3 10:15:02 Edge1 x\n");
  note("Mar 3 10:15:02 edge1 x\n");
  note("Mar 3 10:15:02 edge1  x\n");  // two spaces: the device keeps one
  // The line ends right after the device, so the device text takes the carriage return and the
  // detail is empty.
  note("Mar 3 10:15:02 edge1\r\n");
  EXPECT_EQ(entries(),
            (entry_list{
                {"Edge1", "x\n"}, {"edge1", "x\n"}, {"edge1 ", "x\n"}, {"edge1\r", ""}}));
}

TEST_F(Pending, PiecesWithoutADeviceAddNothing) {
  note("a b %SYS-5-CONFIG_I");
  EXPECT_TRUE(entries().empty());
}

TEST_F(Pending, ManyDevicesAreEachKeptOnceInOrder) {
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 100'000; ++i)
      note("Mar 3 10:15:02 dev" + std::to_string(i) + " x\n");
  const auto list = entries();
  ASSERT_EQ(list.size(), 100'000u);
  EXPECT_EQ(list.front().first, "dev0");
  EXPECT_EQ(list[54321].first, "dev54321");
  EXPECT_EQ(list.back().first, "dev99999");
}

// A full queue takes no new device, counts what it drops, still knows the ones
// it holds, and once emptied gives back the room of its index.
TEST_F(Pending, FullQueueDropsNewDevicesAndGivesItsRoomBackOnceEmpty) {
  // Three more distinct devices than the queue holds: the last three are dropped, so dropped is 3
  // and the list ends at dev(max_queued - 1).
  for (std::size_t i = 0; i < max_queued + 3; ++i)
    note("Mar 3 10:15:02 dev" + std::to_string(i) + " x\n");
  note("Mar 3 10:15:02 dev7 again\n");  // queued: no drop
  EXPECT_EQ(pending.queued, max_queued);
  EXPECT_EQ(pending.dropped, 3u);
  EXPECT_EQ(entries().back().first, "dev" + std::to_string(max_queued - 1));
  // While full, the index has room for more than max_queued devices; unlinking every notice down
  // to zero queued brings its capacity back to 0.
  EXPECT_GT(pending.devices.capacity, max_queued);
  while (pending.head.next) unlink_notice(pending, pending.head, *pending.head.next);
  EXPECT_EQ(pending.queued, 0u);
  EXPECT_EQ(pending.devices.capacity, 0u);
  note("Mar 3 10:15:02 edge1 y\n");
  EXPECT_EQ(entries(), (entry_list{{"edge1", "y\n"}}));
}

TEST_F(Pending, ClearingEmptiesListAndIndex) {
  note("Mar 3 10:15:02 edge1 x\n");
  clear_pending(pending);
  EXPECT_TRUE(entries().empty());
  note("Mar 3 10:15:02 edge1 again\n");
  EXPECT_EQ(entries(), (entry_list{{"edge1", "again\n"}}));
}

TEST_F(Pending, IncompleteIndexFallsBackToTheList) {
  note("Mar 3 10:15:02 edge1 x\n");
  // With the index marked incomplete and emptied, edge1 is still found by walking the list, so its
  // second line adds nothing while edge2 is appended.
  pending.index_complete = false;
  clear_devices(pending.devices);
  note("Mar 3 10:15:02 edge1 y\n");
  note("Mar 3 10:15:02 edge2 z\n");
  EXPECT_EQ(entries(), (entry_list{{"edge1", "x\n"}, {"edge2", "z\n"}}));
}

}  // namespace
}  // namespace brantwick

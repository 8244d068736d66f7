// Known devices: those a retrieval confirmed lately, remembered up to a bound
// and put first in the queue, where forged names cannot crowd them out.
#include "retrieve/known.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/monotonic_clock.h"
#include "common/text.h"
#include "retrieve/dispatch.h"
#include "retrieve/queue.h"
#include "support/daemon_fixture.h"
#include "watch/read_work.h"

namespace brantwick {
namespace {

constexpr std::int64_t day = 86'400;
constexpr std::int64_t now = 1'765'594'800;

bool known(const known_devices& k, const std::string& device, std::int64_t at = now) {
  return is_known(k, device, hash_text(device), at);
}
void confirm(known_devices& k, const std::string& device, std::int64_t at = now) {
  ASSERT_TRUE(note_known(k, device, hash_text(device), at));
}

std::vector<std::string> in_order(const known_devices& k) {
  std::vector<std::string> out;
  std::uint32_t index = 0;
  std::string_view device;
  std::int64_t when = 0;
  while (next_known(k, index, device, when)) out.emplace_back(device);
  return out;
}

TEST(KnownDevices, ASuccessCountsForThirtyDays) {
  known_devices k;
  confirm(k, "edge1", now);
  const struct {
    const char* name;
    std::string device;
    std::int64_t at;
    bool known;
  } cases[] = {
      {"RightAfter", "edge1", now, true},
      {"ADayShortOfThirty", "edge1", now + 29 * day, true},
      {"ASecondShort", "edge1", now + 30 * day - 1, true},
      {"ThirtyDaysOn", "edge1", now + 30 * day, false},
      {"AnotherName", "edge2", now, false},
      {"OtherCase", "Edge1", now, false},
      {"TrailingSpace", "edge1 ", now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(known(k, c.device, c.at), c.known) << c.name;
  // A later success renews it and makes it the most lately confirmed.
  confirm(k, "edge2", now + 10);
  confirm(k, "edge1", now + 20 * day);
  EXPECT_TRUE(known(k, "edge1", now + 45 * day));
  EXPECT_EQ(in_order(k), (std::vector<std::string>{"edge2", "edge1"}));
}

TEST(KnownDevices, BeyondTheBoundTheLeastLatelyConfirmedIsForgotten) {
  known_devices k;
  for (std::size_t i = 0; i < max_known; ++i)
    ASSERT_TRUE(
        note_known(k, "d" + std::to_string(i), hash_text("d" + std::to_string(i)), now));
  confirm(k, "d0", now + 1);  // renewed: no longer the oldest
  confirm(k, "new", now + 2);
  EXPECT_EQ(k.count, max_known);
  EXPECT_TRUE(known(k, "d0", now + 2));
  EXPECT_FALSE(known(k, "d1", now + 2)) << "the least lately confirmed goes";
  EXPECT_TRUE(known(k, "d2", now + 2));
  EXPECT_TRUE(known(k, "new", now + 2));
  const std::vector<std::string> order = in_order(k);
  EXPECT_EQ(order.front(), "d2");
  EXPECT_EQ(order.back(), "new");
  EXPECT_EQ(order[order.size() - 2], "d0");
}

struct KnownQueue : ::testing::Test {
  watch_config config;
  pending_changes pending;
  watched_file file;
  ~KnownQueue() override { clear_pending(pending); }

  void confirm_device(const std::string& device) {
    ASSERT_TRUE(
        note_known(pending.known, device, hash_text(device), wall_clock_ms() / 1000));
  }
  void note(const std::string& device) {
    forget_pass_devices(pending.in_pass);
    std::string line = "Mar 3 10:15:02 " + device + " x\n";
    note_change_line(config, pending, file, line.data());
  }
  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    for (const change_notice* e = pending.head.next.get(); e; e = e->next.get())
      out.push_back(*e->device);
    return out;
  }
};

TEST_F(KnownQueue, KnownDevicesGoFirstEachGroupInItsOrder) {
  confirm_device("k1");
  confirm_device("k2");
  for (const char* device : {"u1", "k2", "u2", "k1", "u3"}) note(device);
  EXPECT_EQ(queued(), (std::vector<std::string>{"k2", "k1", "u1", "u2", "u3"}));
  const std::optional<queued_at> first = next_to_start(pending);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->entry->device, "k2");
  // Taken out of the front, a known one leaves the order of the rest.
  mark_started(pending, *first, unique_fd(), getpid());
  note("k3");
  EXPECT_EQ(queued(), (std::vector<std::string>{"k1", "u1", "u2", "u3", "k3"}))
      << "k3 is not known";
  confirm_device("k4");
  note("k4");
  EXPECT_EQ(queued(), (std::vector<std::string>{"k1", "k4", "u1", "u2", "u3", "k3"}));
}

TEST_F(KnownQueue, AKnownDeviceTakesTheNewestStrangersPlaceInAFullQueue) {
  confirm_device("real");
  for (std::size_t i = 0; i < max_queued; ++i) note("forged" + std::to_string(i));
  ASSERT_EQ(pending.queued, max_queued);
  note("stranger");
  EXPECT_EQ(pending.dropped, 1u) << "a stranger finds no room";
  note("real");
  EXPECT_EQ(pending.queued, max_queued);
  EXPECT_EQ(pending.dropped, 2u) << "the newest stranger made room";
  const std::vector<std::string> q = queued();
  EXPECT_EQ(q.front(), "real");
  EXPECT_EQ(q.back(), "forged" + std::to_string(max_queued - 2));
  EXPECT_EQ(pending.figures.notices_dropped, 2u);
}

}  // namespace
}  // namespace brantwick

namespace brantwick::testing {
namespace {

// Through the real program: behind a full queue of forged names whose
// retrievals never end on their own, a device retrieved before is retrieved
// again as soon as a place frees.
TEST_F(DaemonTest, KnownDeviceIsRetrievedBehindAFloodOfForgedNames) {
  // Stopped with SIGTERM whatever happens, so that it ends the retrievers of
  // the forged names, which never end on their own.
  struct stop_cleanly {
    process_guard& daemon;
    ~stop_cleanly() {
      if (daemon.pid <= 0 || kill(daemon.pid, SIGTERM) != 0) return;
      if (wait_for_exit(daemon.pid, 60s) >= 0) daemon.pid = 0;
    }
  } stop{daemon};
  write_file(logfile, change_line("real"));
  start({"-t", "0", "-T", "1", "-R", "3600"});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_until([&] { return children_of(daemon.pid).empty(); }, 60s));
  std::string flood;
  for (std::size_t i = 0; i < max_queued + 100; ++i)
    flood += change_line("hang-" + std::to_string(i));
  append_file(logfile, flood);
  ASSERT_TRUE(wait_for(log, "change notices dropped: the queue is full", 60s));
  append_file(logfile, change_line("real"));
  EXPECT_TRUE(
      wait_until([&] { return devices_called(dir.path)["real"] == 2; }, 60s, 20ms));
}

}  // namespace
}  // namespace brantwick::testing

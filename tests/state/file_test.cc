// The state written and read back through real files, and when it is written.
#include "state/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/temp_dir.h"
#include "watch/read_work.h"

namespace brantwick {
namespace {

using testing::temp_dir;
using testing::write_file;

// Sizes the buffer for the leading '=' plus up to four bytes for each input byte, then trims it to
// the length escape_state_text returns.
std::string escaped(std::string_view text) {
  std::string out(1 + 4 * text.size(), '\0');
  out.resize(escape_state_text(text, out.data()));
  return out;
}

TEST(StateWrite, FallsDueAfterAChangeAndNoSoonerThanTheGap) {
  // Each case gives a keeper, the fingerprint of the state now, the time now and the time the next
  // write falls due, where INT64_MAX means not due at all. Traced: written at 9000 and changed by
  // 10,000 gives 14,000, so a write waits 5000 after the last one, and a failed try at 9000 counts
  // the same way. Over a MiB the wait is 60,000, so 9000 gives 69,000. Exactly a MiB (1u << 20)
  // still gets 5000.
  const struct {
    const char* what;
    state_keeper keeper;
    std::uint64_t fingerprint;
    std::int64_t now;
    std::int64_t due;
  } cases[] = {
      {"never written, never tried", {}, 1, 1000, 1000},
      {"unchanged since written", {7, true, 900, 0}, 7, 1000, INT64_MAX},
      {"changed, written long ago", {7, true, 900, 0}, 8, 10'000, 10'000},
      {"changed, written just now", {7, true, 9000, 0}, 8, 10'000, 14'000},
      {"changed, at the gap", {7, true, 5000, 0}, 8, 10'000, 10'000},
      {"a failed first try", {0, false, 9000, 9000}, 8, 10'000, 14'000},
      // Over a MiB: once a minute.
      {"large, changed just after", {7, true, 9000, 0, 2u << 20}, 8, 10'000, 69'000},
      {"large, changed a minute on", {7, true, 9000, 0, 2u << 20}, 8, 69'000, 69'000},
      {"just a MiB is not large", {7, true, 9000, 0, 1u << 20}, 8, 10'000, 14'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_write_due(c.keeper, c.fingerprint, c.now), c.due) << c.what;
}

// A state written by one process and read by the next, through real files.
struct StateFile : ::testing::Test {
  // Each test gets a fresh directory. state_path is built from dir, so it must stay declared after
  // it: members are constructed in declaration order.
  temp_dir dir;
  std::string state_path = dir.file("state");

  // Appends one watched_file per path behind the sentinel watch_head, in the order given. The
  // tests rely on that order when they call nth.
  static void watch(watch_config& config, const std::vector<std::string>& paths) {
    watched_file* tail = &config.watch_head;
    for (const std::string& path : paths) {
      tail->next = std::make_unique<watched_file>();
      tail = tail->next.get();
      tail->path = path;
    }
  }
  // Index 0 is the first file after the sentinel. n must be less than the number of files watched,
  // since the walk does not check for the end.
  static watched_file& nth(watch_config& config, int n) {
    watched_file* file = config.watch_head.next.get();
    while (n-- > 0) file = file->next.get();
    return *file;
  }
  static std::vector<std::string> queue_of(const pending_changes& pending) {
    std::vector<std::string> out;
    for (const change_notice* e = pending.head.next.get(); e; e = e->next.get())
      out.push_back(*e->device + "|" + e->detail.value_or("<none>") + "|" +
                    (e->file ? *e->file->path : "<none>"));
    return out;
  }
};

TEST_F(StateFile, WrittenStateIsReadBackForTheFilesStillWatched) {
  const std::string a = dir.file("a.log");
  const std::string b = dir.file("b b.log");
  const std::string gone = dir.file("gone.log");
  // Only a.log is created. b, gone and the state are bare paths until write_state runs.
  write_file(a, "");
  struct stat dir_status {};
  ASSERT_EQ(stat(dir.path.c_str(), &dir_status), 0);

  watch_config before;
  before.statefile = state_path;
  watch(before, {a, b, gone});
  watched_file& fa = nth(before, 0);
  // fa lies on the directory's device, so the number reads back unchanged even where the read
  // takes a device from the directory.
  fa.device = dir_status.st_dev;
  fa.inode = 4242;
  fa.birth = 1797146860167170255;
  fa.offset = 119;
  fa.reached = 119;
  fa.tail_hash = 0xdf639287c9c9c173;
  fa.location = a;
  // followed has no room until make_followed_room succeeds, so followed[0] may be set only after
  // it.
  ASSERT_TRUE(make_followed_room(fa));
  fa.followed_count = 1;
  fa.followed[0].path = a + ".1";
  fa.followed[0].device = 77;  // not the directory's: kept as it is
  fa.followed[0].inode = 4141;
  fa.followed[0].offset = 5000;
  fa.followed[0].tail_hash = 99;
  pending_changes pending;
  // line1 carries a 0xff byte and line2 ends in CR LF. The read-back queue shows both survive, the
  // CR staying in the device name "edge2\r".
  std::string line1 = "Mar  3 10:15:02 edge1 412: %SYS-5-CONFIG_I: by \xff admin\n";
  std::string line2 = "Mar  3 10:15:02 edge2\r\n";
  std::string line3 = "Mar  3 10:15:02 edge3 three\n";
  // Notices are noted for a, gone, then b. The restored queue keeps this order, not the order of
  // the watched files.
  note_change_line(before, pending, fa, line1.data());
  note_change_line(before, pending, nth(before, 2), line2.data());
  note_change_line(before, pending, nth(before, 1), line3.data());
  // The key in use when the state is written. The read must bring it back after set_hash_key has
  // changed it.
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  hash_key(k0, k1);
  ASSERT_TRUE(write_state(before, pending)) << std::strerror(errno);

  struct stat written {};
  ASSERT_EQ(stat(state_path.c_str(), &written), 0);
  // Only the owner may read or write the state.
  EXPECT_EQ(written.st_mode & 07777, 0600u);
  // Nothing is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path))
    ++entries;
  // These are a.log and the state. b and gone are never created, so a third entry would be
  // something the write left beside the state.
  EXPECT_EQ(entries, 2u);

  // The next process: another key until it reads the state; "gone" is no longer
  // watched and "new" was not watched before.
  set_hash_key(1, 2);
  watch_config after;
  after.statefile = state_path;
  const std::string added = dir.file("new.log");
  // The order differs from before, and files are matched by path: a comes back at index 1.
  watch(after, {b, a, added});
  pending_changes restored;
  ASSERT_EQ(read_state(after, restored), state_read::restored);
  std::uint64_t r0 = 0;
  std::uint64_t r1 = 0;
  hash_key(r0, r1);
  EXPECT_EQ(r0, k0);
  EXPECT_EQ(r1, k1);
  // Every field of a, its followed entry included, comes back as written.
  const watched_file& ra = nth(after, 1);
  EXPECT_EQ(ra.device, fa.device);
  EXPECT_EQ(ra.inode, 4242u);
  EXPECT_EQ(ra.birth, fa.birth);
  EXPECT_EQ(ra.offset, 119);
  EXPECT_EQ(ra.reached, 119);
  EXPECT_EQ(ra.tail_hash, fa.tail_hash);
  EXPECT_EQ(ra.location, a);
  ASSERT_EQ(ra.followed_count, 1u);
  EXPECT_EQ(ra.followed[0].path, a + ".1");
  EXPECT_EQ(ra.followed[0].device, 77u);
  EXPECT_EQ(ra.followed[0].inode, 4141u);
  EXPECT_EQ(ra.followed[0].offset, 5000);
  EXPECT_EQ(ra.followed[0].tail_hash, 99u);
  // b had only defaults when written and added had no line at all, so both read back with inode
  // and offset zero.
  EXPECT_EQ(nth(after, 0).inode, 0u);
  EXPECT_EQ(nth(after, 2).inode, 0u);
  EXPECT_EQ(nth(after, 2).offset, 0);
  // In order, each with its detail and its file; the one of a file no longer
  // watched is kept, without one.
  EXPECT_EQ(queue_of(restored), (std::vector<std::string>{
                                    "edge1|412: %SYS-5-CONFIG_I: by \xff admin\n|" + a,
                                    "edge2\r||<none>",
                                    "edge3|three\n|" + b,
                                }));
  // Three notices. Gone's notice stays queued although its file is no longer watched.
  EXPECT_EQ(restored.queued, 3u);
  // The index finds them under the key read back.
  for (const change_notice* e = restored.head.next.get(); e; e = e->next.get())
    EXPECT_EQ(find_device(restored.devices, *e->device, hash_text(*e->device)), e);
  // Both queues are released, the written one and the restored one.
  clear_pending(pending);
  clear_pending(restored);
}

// A name as long as one argument may be: the state still holds it whole.
TEST_F(StateFile, VeryLongNamesAreWrittenAndReadWhole) {
  // The path is never created; only its text goes through the state. The space escapes to two
  // bytes and 0xff stays as itself, so the field is about as long as the name.
  const std::string name = dir.file(std::string(60'000, 'a') + " \xff.log");
  watch_config before;
  before.statefile = state_path;
  watch(before, {name});
  nth(before, 0).offset = 7;
  nth(before, 0).location = name;
  pending_changes pending;
  std::string line = "Mar  3 10:15:02 edge1 x\n";
  note_change_line(before, pending, nth(before, 0), line.data());
  ASSERT_TRUE(write_state(before, pending)) << std::strerror(errno);

  watch_config after;
  after.statefile = state_path;
  watch(after, {name});
  pending_changes restored;
  // The state must be taken whole even with a line over 60,000 bytes.
  ASSERT_EQ(read_state(after, restored), state_read::restored);
  EXPECT_EQ(nth(after, 0).offset, 7);
  EXPECT_EQ(nth(after, 0).location, name);
  EXPECT_EQ(queue_of(restored), (std::vector<std::string>{"edge1|x\n|" + name}));
  clear_pending(pending);
  clear_pending(restored);
}

// A device whose retrieval was running at the stop and that was queued again
// meanwhile is written twice; one retrieval covers both.
TEST_F(StateFile, DeviceBothRunningAndQueuedComesBackOnce) {
  // Three queue lines with no file (-1): edge1 with "first", edge2 with no detail (*), edge1 again
  // with "again". The end line counts 0 files and 3 queue lines.
  write_file(state_path,
             "brantwick state 1\nkey 0000000000000001 0000000000000002\n"
             "queue -1 =edge1 =first\nqueue -1 =edge2 *\nqueue -1 =edge1 =again\n"
             "end 0 3\n");
  watch_config config;
  config.statefile = state_path;
  pending_changes pending;
  ASSERT_EQ(read_state(config, pending), state_read::restored);
  // The second edge1 line is merged into the first, which keeps "first", so the queue holds 2
  // notices although 3 lines were read.
  EXPECT_EQ(queue_of(pending),
            (std::vector<std::string>{"edge1|first|<none>", "edge2|<none>|<none>"}));
  EXPECT_EQ(pending.queued, 2u);
  clear_pending(pending);
}

// A reboot may number the file system's device anew: a file that lay on its
// directory's device is taken to lie on that directory's device now.
TEST_F(StateFile, DeviceNumberedAnewIsTakenFromTheDirectory) {
  const std::string a = dir.file("a.log");
  struct stat dir_status {};
  ASSERT_EQ(stat(dir.path.c_str(), &dir_status), 0);
  // Paths go into the hand-written state in the same escaped form write_state uses.
  const std::string escaped_a = escaped(a);
  const struct {
    const char* what;
    std::string devices;
    // The device a's entry should end with after the read. It is the directory's current st_dev
    // only when the two recorded devices were equal.
    dev_t expected;
  } cases[] = {
      {"on its directory's device then", "12345 12345", dir_status.st_dev},
      {"on another device than its directory", "12345 777", 12345},
      {"its directory unknown", "12345 0", 12345},
  };
  for (const auto& c : cases) {
    // The file line gives the escaped path, the two device numbers of the case, inode 4242, the
    // remaining numbers, a hash and the location. "end 1 0" counts one file and no queue lines.
    write_file(state_path,
               "brantwick state 1\nkey 0000000000000001 0000000000000002\nfile " +
                   escaped_a + " " + c.devices + " 4242 0 10 10 0000000000000005 " +
                   escaped_a + "\nend 1 0\n");
    watch_config config;
    config.statefile = state_path;
    watch(config, {a});
    pending_changes pending;
    ASSERT_EQ(read_state(config, pending), state_read::restored) << c.what;
    EXPECT_EQ(nth(config, 0).device, c.expected) << c.what;
    EXPECT_EQ(nth(config, 0).inode, 4242u) << c.what;
  }
}

TEST_F(StateFile, WhatCannotBeTakenChangesNothing) {
  const std::string a = dir.file("a.log");
  watch_config config;
  watch(config, {a});
  pending_changes pending;

  // No file at the path: absent, and nothing is taken.
  config.statefile = state_path;
  EXPECT_EQ(read_state(config, pending), state_read::absent);
  // A path through a regular file fails with ENOTDIR. The result is unreadable and errno is left
  // as the open set it.
  config.statefile = dir.file("state/inside-a-file");
  write_file(state_path, "");
  EXPECT_EQ(read_state(config, pending), state_read::unreadable);
  EXPECT_EQ(errno, ENOTDIR);
  config.statefile = state_path;
  // An existing but empty file is damaged, not absent.
  EXPECT_EQ(read_state(config, pending), state_read::damaged);  // empty
  config.statefile = dir.path;
  // A directory at the path is damaged too, since only a regular file is read.
  EXPECT_EQ(read_state(config, pending), state_read::damaged);  // no regular file
  // A whole file but for its end line: nothing of it is taken.
  write_file(state_path,
             "brantwick state 1\nkey 0000000000000001 0000000000000002\nfile " +
                 escaped(a) + " 1 1 4242 0 10 10 0000000000000005 =\n" +
                 "queue 0 =edge1 *\n");
  config.statefile = state_path;
  // Each line parses but no end line follows, so the text is not whole.
  EXPECT_EQ(read_state(config, pending), state_read::damaged);
  // Neither the file's inode nor the queue changed, so nothing is applied before the whole text
  // has been checked.
  EXPECT_EQ(nth(config, 0).inode, 0u);
  EXPECT_EQ(pending.queued, 0u);
  EXPECT_FALSE(pending.head.next);
}

}  // namespace
}  // namespace brantwick

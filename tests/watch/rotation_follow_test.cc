// A renamed log file followed while its writer still appends to it, through the
// real program: the writer here holds the file open across the renames, as a
// syslog daemon does until it is told to reopen.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/log_event.h"
#include "common/unique_fd.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct RotationFollow : DaemonTest {
  // A writer of the file now at `path`, which keeps writing to it wherever it
  // is renamed.
  static unique_fd writer_of(const std::string& path) {
    return unique_fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  static void write_to(const unique_fd& fd, const std::string& data) {
    ASSERT_EQ(write(fd.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  std::map<std::string, int> devices() { return devices_called(dir.path); }
  // Stops the daemon between passes, so that what `change` does is found by
  // one pass.
  template <typename Change>
  void between_passes(Change change) {
    ASSERT_TRUE(wait_passes(1));
    ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(daemon.pid) == 'T'; }, 30s));
    change();
    ASSERT_EQ(kill(daemon.pid, SIGCONT), 0);
  }
};

TEST_F(RotationFollow, RenamedFilesAreReadWhileTheyGrowAndLetGoOnceQuiet) {
  write_file(logfile, change_line("d1"));
  start();
  ASSERT_EQ(retrievals(1).size(), 1u);
  const unique_fd first = writer_of(logfile);
  ASSERT_TRUE(first);
  const std::string one = logfile + ".1", two = logfile + ".2";
  between_passes([&] {
    ASSERT_EQ(rename(logfile.c_str(), one.c_str()), 0);
    write_file(logfile, change_line("d2"));
  });
  ASSERT_EQ(retrievals(2).size(), 2u);
  // The writer has not reopened yet: its lines go on into the renamed file.
  write_to(first, change_line("d3"));
  ASSERT_EQ(retrievals(3).size(), 3u);

  // A second rotation while the first renamed file is still followed.
  const unique_fd second = writer_of(logfile);
  ASSERT_TRUE(second);
  between_passes([&] {
    ASSERT_EQ(rename(one.c_str(), two.c_str()), 0);
    ASSERT_EQ(rename(logfile.c_str(), one.c_str()), 0);
    write_file(logfile, "");
  });
  write_to(first, change_line("d4"));
  write_to(second, change_line("d5"));
  ASSERT_EQ(retrievals(5).size(), 5u);
  EXPECT_EQ(devices(), (std::map<std::string, int>{
                           {"d1", 1}, {"d2", 1}, {"d3", 1}, {"d4", 1}, {"d5", 1}}));
  // Once per renamed file, when something is first read from it: the first
  // under .1, then under .2 where nothing more was read, the second under .1.
  ASSERT_TRUE(
      wait_for(log, "Reading the rest of rotated log file '" + one + "'", 30s, 2));
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(count_text(log, "Reading the rest of rotated log file '" + two + "'"), 0u);
  EXPECT_EQ(count_text(log, "Reading the rest of rotated log file '" + one + "'"), 2u);
  for (const auto& m : with_text(log, "Reading the rest of rotated log file"))
    EXPECT_EQ(m.severity, sev_info);

  // Quiet long enough: both are let go, and what reaches them later is not read.
  ASSERT_TRUE(wait_for(log, "Done with rotated log file", 60s, 2));
  write_to(first, change_line("d6"));
  write_to(second, change_line("d7"));
  append_file(logfile, change_line("d8"));
  ASSERT_EQ(retrievals(6).size(), 6u);
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(devices().count("d6"), 0u);
  EXPECT_EQ(devices().count("d7"), 0u);
  EXPECT_EQ(devices().count("d8"), 1u);
}

// Three rotations between two passes: the two files in the middle, under
// names neither the watched file nor the known one has, are read whole after
// the known file's rest and before the new file, oldest first, once each. A
// file beside them that was there before the last read, and a compressed one,
// are not read.
TEST_F(RotationFollow, FilesInTheMiddleOfSeveralRotationsAreReadOnceOldestFirst) {
  write_file(logfile + "-old", change_line("stale"));
  write_file(logfile, change_line("a0") + change_line("a1"));
  start();
  ASSERT_EQ(retrievals(2).size(), 2u);
  between_passes([&] {
    append_file(logfile, change_line("a2"));
    for (const std::string round : {"b", "c", "d"}) {
      rotate_numbered(logfile);
      write_file(logfile, change_line(round + "0") + change_line(round + "1"));
    }
    write_file(logfile + ".4.gz", change_line("packed"));
  });
  ASSERT_EQ(retrievals(9).size(), 9u);
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(devices(), (std::map<std::string, int>{{"a0", 1},
                                                   {"a1", 1},
                                                   {"a2", 1},
                                                   {"b0", 1},
                                                   {"b1", 1},
                                                   {"c0", 1},
                                                   {"c1", 1},
                                                   {"d0", 1},
                                                   {"d1", 1}}));
  std::vector<std::string> announced;
  for (const auto& m : with_text(log, "Reading the rest of rotated log file"))
    announced.push_back(m.text);
  const std::string rest = "Reading the rest of rotated log file '" + logfile;
  EXPECT_EQ(announced,
            (std::vector<std::string>{rest + ".3'", rest + ".2'", rest + ".1'"}));
}

// A renamed file emptied and written anew (a copy of another file put in its
// place by truncating it) is no longer the file that was read: it is let go,
// not read from the old offset.
TEST_F(RotationFollow, RenamedFileWrittenAnewIsLetGo) {
  write_file(logfile, change_line("d1"));
  start();
  ASSERT_EQ(retrievals(1).size(), 1u);
  const std::string one = logfile + ".1";
  between_passes([&] {
    ASSERT_EQ(rename(logfile.c_str(), one.c_str()), 0);
    write_file(logfile, change_line("d2"));
  });
  ASSERT_EQ(retrievals(2).size(), 2u);
  between_passes([&] {
    std::string other;
    for (int i = 0; i < 3; ++i) other += change_line("again" + std::to_string(i));
    write_file(one, other);  // truncates and rewrites the followed file
    append_file(logfile, change_line("d3"));
  });
  ASSERT_TRUE(wait_for(log, "Done with rotated log file '" + one + "'", 30s));
  ASSERT_EQ(retrievals(3).size(), 3u);
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(devices_called(dir.path),
            (std::map<std::string, int>{{"d1", 1}, {"d2", 1}, {"d3", 1}}));
}

// The link re-pointed to a file in another directory: the old target, found
// by where it lay, is finished and followed.
TEST_F(RotationFollow, OldTargetOfALinkInAnotherDirectoryIsFinishedAndFollowed) {
  const std::string x = dir.file("x"), y = dir.file("y");
  ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(y.c_str(), 0755), 0);
  const std::string a = x + "/a.log", b = y + "/b.log";
  write_file(a, change_line("a1"));
  write_file(b, change_line("b1"));
  ASSERT_EQ(symlink(a.c_str(), logfile.c_str()), 0);
  start();
  ASSERT_EQ(retrievals(1).size(), 1u);
  between_passes([&] {
    append_file(a, change_line("a2"));  // its last line before the link moves
    const std::string next = dir.file("next");
    ASSERT_EQ(symlink(b.c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), logfile.c_str()), 0);
  });
  ASSERT_EQ(retrievals(3).size(), 3u);
  append_file(a, change_line("a3"));
  ASSERT_EQ(retrievals(4).size(), 4u);
  EXPECT_EQ(devices(),
            (std::map<std::string, int>{{"a1", 1}, {"a2", 1}, {"a3", 1}, {"b1", 1}}));
  ASSERT_TRUE(wait_for(log, "Reading the rest of rotated log file '" + a + "'", 30s));
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(count_text(log, "Reading the rest of rotated log file '" + a + "'"), 1u);
}

}  // namespace
}  // namespace brantwick::testing

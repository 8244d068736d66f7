// Operands that are patterns, through the real program: the files they match
// at the start and those made while it runs, in existing directories and new
// ones, renamed within the pattern, deleted, reached by several names, and
// more of them than are watched.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct PatternFiles : DaemonTest {
  // The usual start with `operands` in place of the one watched file.
  void start_with(const std::vector<std::string>& operands,
                  const std::string& interval = "1") {
    std::vector<std::string> args{"-p", pidfile, "-t", interval, "-r", retriever};
    args.insert(args.end(), operands.begin(), operands.end());
    const run_result result = run(args);
    ASSERT_EQ(result.status, 0) << result.stderr_text;
  }

  std::string make_dir(const std::string& name) {
    const std::string path = dir.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }

  // Waits until `device` has been retrieved at least once; its count then.
  int retrieved(const std::string& device) {
    int count = 0;
    wait_until(
        [&] {
          count = devices_called(dir.path)[device];
          return count != 0;
        },
        60s);
    return count;
  }
};

struct PatternDaemon : PatternFiles, ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Intervals, PatternDaemon, ::testing::Values("0", "1"),
                         [](const auto& info) { return std::string("t") + info.param; });

// Present at the start, made later in a directory that was there, in a new
// directory, and under a fixed directory made after the start: each new file's
// first line is a notice, and it is retrieved.
TEST_P(PatternDaemon, FilesPresentAndMadeLaterAreRead) {
  const std::string net = make_dir("net");
  const std::string remote = make_dir("remote");
  make_dir("remote/r1");
  write_file(net + "/r1.log", change_line("start1"));
  write_file(remote + "/r1/2026-03-14.log", change_line("start2"));
  const std::string later = dir.file("later/hosts");
  start_with({net + "/*.log", remote + "/*/*.log", later + "/*.log"}, GetParam());
  EXPECT_EQ(retrieved("start1"), 1);
  EXPECT_EQ(retrieved("start2"), 1);
  EXPECT_TRUE(wait_for(log, "Will watch log files matching '" + net + "/*.log'", 30s));
  EXPECT_EQ(count_text(log, "Will watch log file '"), 0u);

  write_file(net + "/r2.log", change_line("new1"));
  EXPECT_EQ(retrieved("new1"), 1);
  EXPECT_TRUE(wait_for(log, "Watching new log file '" + net + "/r2.log'", 30s));
  write_file(remote + "/r1/2026-03-15.log", change_line("newday"));
  EXPECT_EQ(retrieved("newday"), 1);
  make_dir("remote/r2");
  write_file(remote + "/r2/2026-03-15.log", change_line("newdir"));
  EXPECT_EQ(retrieved("newdir"), 1);
  make_dir("later");
  make_dir("later/hosts");
  write_file(later + "/x.log", change_line("latedir"));
  EXPECT_EQ(retrieved("latedir"), 1);
  // The start's files were not said to be new.
  EXPECT_EQ(count_text(log, "Watching new log file '" + net + "/r1.log'"), 0u);
}

// logrotate's renames within `*.log*`: what the renamed files hold was read
// under the old name and is not read again under the new one.
TEST_P(PatternDaemon, RenamesWithinThePatternReadNothingTwice) {
  const std::string net = make_dir("net");
  const std::string file = net + "/r1.log";
  write_file(file, change_line("a1"));
  start_with({net + "/*.log*"}, GetParam());
  ASSERT_EQ(retrieved("a1"), 1);
  for (int round = 2; round <= 4; ++round) {
    const std::string tag = std::to_string(round);
    // The writer goes on a moment in the renamed file, then reopens.
    for (int n = 3; n >= 1; --n)
      rename((file + "." + std::to_string(n)).c_str(),
             (file + "." + std::to_string(n + 1)).c_str());
    ASSERT_EQ(rename(file.c_str(), (file + ".1").c_str()), 0);
    append_file(file + ".1", change_line("late" + tag));
    write_file(file, change_line("new" + tag));
    ASSERT_EQ(retrieved("late" + tag), 1);
    ASSERT_EQ(retrieved("new" + tag), 1);
  }
  // A last notice read means every earlier one was read as far as it goes.
  append_file(file, change_line("last"));
  ASSERT_EQ(retrieved("last"), 1);
  for (const auto& [device, count] : devices_called(dir.path))
    EXPECT_EQ(count, 1) << device;
}

// A file deleted is let go without a warning; the state forgets it.
TEST_P(PatternDaemon, ADeletedFileIsLetGoWithoutAWarning) {
  const std::string net = make_dir("net");
  const std::string state = dir.file("state");
  write_file(net + "/r1.log", change_line("d1"));
  write_file(net + "/r2.log", change_line("d2"));
  start_with({"-S", state, net + "/*.log"}, GetParam());
  ASSERT_EQ(retrieved("d1"), 1);
  ASSERT_EQ(retrieved("d2"), 1);
  ASSERT_EQ(unlink((net + "/r1.log").c_str()), 0);
  ASSERT_TRUE(wait_for(log, "No longer watching log file '" + net + "/r1.log'", 30s));
  append_file(net + "/r2.log", change_line("d3"));
  ASSERT_EQ(retrieved("d3"), 1);
  EXPECT_EQ(count_text(log, "Unable to stat"), 0u);
  EXPECT_EQ(count_text(log, "un-openable"), 0u);
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  ASSERT_EQ(wait_for_exit(daemon.pid, 30s), 0);
  daemon.pid = 0;
  const std::string kept = read_file(state);
  EXPECT_EQ(kept.find("r1.log"), std::string::npos) << kept;
  EXPECT_NE(kept.find("r2.log"), std::string::npos) << kept;
}

// One file reached by a named path, a second path, a hard link, a link and a
// pattern is read once.
TEST_P(PatternDaemon, OneFileByManyNamesIsReadOnce) {
  const std::string net = make_dir("net");
  const std::string file = net + "/r1.log";
  write_file(file, change_line("m1"));
  ASSERT_EQ(link(file.c_str(), dir.file("hard.log").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), dir.file("soft.log").c_str()), 0);
  start_with({file, net + "/../net/r1.log", dir.file("hard.log"), dir.file("soft.log"),
              net + "/*.log"},
             GetParam());
  ASSERT_EQ(retrieved("m1"), 1);
  for (int i = 2; i <= 4; ++i) {
    append_file(file, change_line("m" + std::to_string(i)));
    ASSERT_EQ(retrieved("m" + std::to_string(i)), 1);
  }
  // The named path gone, the hard link goes on from where it was read.
  ASSERT_EQ(unlink(file.c_str()), 0);
  append_file(dir.file("hard.log"), change_line("m5"));
  ASSERT_EQ(retrieved("m5"), 1);
  append_file(dir.file("hard.log"), change_line("m6"));
  ASSERT_EQ(retrieved("m6"), 1);
  for (const auto& [device, count] : devices_called(dir.path))
    EXPECT_EQ(count, 1) << device;
}

// Files added and removed while the daemon is stopped: the state's files go on
// where they were, a new one is read from its start, a removed one forgotten.
TEST_F(PatternFiles, FilesAddedAndRemovedWhileStopped) {
  const std::string net = make_dir("net");
  const std::string state = dir.file("state");
  write_file(net + "/r1.log", change_line("s1"));
  write_file(net + "/r2.log", change_line("s2"));
  start_with({"-S", state, net + "/*.log"});
  ASSERT_EQ(retrieved("s1"), 1);
  ASSERT_EQ(retrieved("s2"), 1);
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  ASSERT_EQ(wait_for_exit(daemon.pid, 30s), 0);
  daemon.pid = 0;

  append_file(net + "/r1.log", change_line("s3"));
  ASSERT_EQ(unlink((net + "/r2.log").c_str()), 0);
  write_file(net + "/r3.log", change_line("s4"));
  start_with({"-S", state, net + "/*.log"});
  ASSERT_EQ(retrieved("s3"), 1);
  ASSERT_EQ(retrieved("s4"), 1);
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(devices_called(dir.path)["s1"], 1);
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  ASSERT_EQ(wait_for_exit(daemon.pid, 30s), 0);
  daemon.pid = 0;
  const std::string kept = read_file(state);
  EXPECT_EQ(kept.find("r2.log"), std::string::npos) << kept;
  EXPECT_NE(kept.find("r3.log"), std::string::npos) << kept;
}

// More files than are watched: those modified longest ago are left out, said
// once, and today's file is read.
TEST_F(PatternFiles, BeyondTheBoundTheOldestAreLeftOut) {
  const std::string net = make_dir("net");
  constexpr int files = 100001;
  for (int i = 0; i < files; ++i) write_file(net + "/r" + std::to_string(i) + ".log", "");
  write_file(net + "/r0.log", change_line("oldest"));
  const timeval long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes((net + "/r0.log").c_str(), long_ago), 0);
  write_file(net + "/r77.log", change_line("today"));
  start_with({net + "/*.log"});
  ASSERT_EQ(retrieved("today"), 1);
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(devices_called(dir.path).count("oldest"), 0u);
  EXPECT_EQ(count_text(log, "Log file pattern '" + net +
                                "/*.log' matches more than 100000 files: the rest are "
                                "not watched"),
            1u);
}

}  // namespace
}  // namespace brantwick::testing

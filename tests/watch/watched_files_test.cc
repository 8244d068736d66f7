// Several watched files through the real program: each read, in order, with its
// own rotation tracking; with -t 0 every one of them watched for changes.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

using WatchedFiles = DaemonTest;

std::set<std::string> devices_retrieved(const std::string& dir) {
  std::set<std::string> devices;
  for (const auto& [device, count] : devices_called(dir)) devices.insert(device);
  return devices;
}

TEST_F(WatchedFiles, EachFileIsReadAndFollowedAcrossItsOwnRotation) {
  const std::string second = dir.file("second.log");
  write_file(logfile, change_line("one1"));
  write_file(second, change_line("two1"));
  start({second});
  ASSERT_EQ(retrievals(2).size(), 2u);
  ASSERT_TRUE(wait_passes(1));
  // Visited in the order given, each announced under its own path.
  const auto reveals = with_text(log, "reveals config change");
  ASSERT_EQ(reveals.size(), 2u);
  EXPECT_EQ(reveals[0].text, "Logfile '" + second + "' reveals config change on 'two1'");
  EXPECT_EQ(reveals[1].text, "Logfile '" + logfile + "' reveals config change on 'one1'");

  // The second file rotated by rename, with a last line in the old one.
  append_file(second, change_line("two2"));
  ASSERT_EQ(rename(second.c_str(), (second + ".1").c_str()), 0);
  write_file(second, change_line("two3"));
  append_file(logfile, change_line("one2"));
  ASSERT_EQ(retrievals(5).size(), 5u);
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(devices_retrieved(dir.path),
            (std::set<std::string>{"one1", "one2", "two1", "two2", "two3"}));
  EXPECT_EQ(count_text(log, "Log file '" + second + "' has rotated"), 2u);
  EXPECT_EQ(count_text(log, "Log file '" + logfile + "' has rotated"), 1u);
}

// A thousand files with -t 0: all read, all watched while the daemon waits, and
// an append to any of them retrieved.
// A log host that writes one message into several watched files once had it
// retrieved once per file: started from the first, queued again by the next.
TEST_F(WatchedFiles, OneMessageInSeveralFilesIsRetrievedOncePerPass) {
  const std::vector<std::string> files{logfile, dir.file("second.log"),
                                       dir.file("third.log")};
  for (const std::string& file : files) write_file(file, change_line("edge1"));
  // Passes only when asked for, so that each sees all three files alike.
  std::vector<std::string> args{"-p", pidfile, "-t", "3600", "-r", retriever};
  args.insert(args.end(), files.begin(), files.end());
  ASSERT_EQ(run(args).status, 0);
  ASSERT_EQ(retrievals(1).size(), 1u);
  // A second pass, with the same message again in each: once more, as a
  // later notice may tell of a later change.
  for (const std::string& file : files) append_file(file, change_line("edge1", " again"));
  ASSERT_EQ(kill(daemon.pid, SIGHUP), 0);
  ASSERT_EQ(retrievals(2).size(), 2u);
  ASSERT_TRUE(wait_for(log, "Sleeping for 3600", 30s, 2));
  // Whatever was queued once more would have started with the pass's end.
  EXPECT_EQ(devices_called(dir.path), (std::map<std::string, int>{{"edge1", 2}}));
  EXPECT_EQ(count_text(log, "reveals config change on 'edge1'"), 2u);
}

TEST_F(WatchedFiles, AThousandFilesAreEachReadAndWatched) {
  std::vector<std::string> args{"-t", "0"};
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back(dir.file("host" + std::to_string(i) + ".log"));
    write_file(files.back(), change_line("dev" + std::to_string(i)));
    args.push_back(files.back());
  }
  start(args);
  ASSERT_EQ(retrievals(1000).size(), 1000u);
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(devices_retrieved(dir.path).size(), 1000u);
  EXPECT_EQ(count_text(log, "Will watch log file"), 1001u);

  // The kernel's own list of what the waiting daemon watches holds every file.
  std::set<unsigned long> wanted;
  for (const auto& f : files) {
    struct stat s {};
    ASSERT_EQ(stat(f.c_str(), &s), 0);
    wanted.insert(s.st_ino);
  }
  std::set<unsigned long> watched;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto inodes = inotify_watched_inodes(daemon.pid);
        watched = std::set<unsigned long>(inodes.begin(), inodes.end());
        return std::includes(watched.begin(), watched.end(), wanted.begin(),
                             wanted.end());
      },
      30s))
      << watched.size() << " inodes watched";

  append_file(files[1], change_line("late1"));
  append_file(files[999], change_line("late999"));
  ASSERT_EQ(retrievals(1002).size(), 1002u);
  const auto devices = devices_retrieved(dir.path);
  EXPECT_EQ(devices.count("late1"), 1u);
  EXPECT_EQ(devices.count("late999"), 1u);
}

}  // namespace
}  // namespace brantwick::testing

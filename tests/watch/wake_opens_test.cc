// Ten thousand files at -t 0: a wake after appends to a few reads those few,
// and opens none of the others; the one inotify instance is never made again.
#include <signal.h>

#include <algorithm>
#include <set>

#include "support/daemon_fixture.h"
#include "support/syscall_trace.h"

namespace brantwick::testing {
namespace {

using WakeOpens = DaemonTest;

constexpr int file_count = 10000;

TEST_F(WakeOpens, AppendsToAFewOfTenThousandFilesOpenOnlyThose) {
  const std::string hosts = dir.file("hosts");
  ASSERT_EQ(mkdir(hosts.c_str(), 0755), 0);
  std::vector<std::string> files;
  for (int i = 0; i < file_count; ++i) {
    files.push_back(hosts + "/host" + std::to_string(i) + ".log");
    write_file(files.back(), device_line("quiet" + std::to_string(i), "1: a line"));
  }
  write_file(logfile, "");
  start({"-t", "0", hosts + "/*.log"});
  ASSERT_TRUE(wait_until_waiting(daemon.pid, 60s));
  ASSERT_TRUE(wait_until(
      [&] { return inotify_watched_inodes(daemon.pid).size() > file_count; }, 60s));

  syscall_trace trace(daemon.pid, dir.file("trace"), dir.file("trace.err"));
  ASSERT_TRUE(trace.attached());
  // A check asked for is a full pass: the next full one is then far off.
  ASSERT_EQ(kill(daemon.pid, SIGHUP), 0);
  const auto full_pass_seen = [&] {
    const auto stretches = opens_between_waits(read_file(trace.out));
    // Ended by the wait that follows it.
    return std::any_of(stretches.begin(), stretches.end() - 1,
                       [](const auto& s) { return s.size() >= file_count; });
  };
  ASSERT_TRUE(wait_until(full_pass_seen, 60s, 20ms));

  const std::set<std::string> appended{files[7], files[4242], files[9999]};
  int device = 0;
  for (const std::string& f : appended)
    append_file(f, change_line("late" + std::to_string(++device)));
  ASSERT_EQ(retrievals(3).size(), 3u);
  ASSERT_TRUE(wait_until_waiting(daemon.pid, 60s));
  trace.stop();

  const std::string text = read_file(dir.file("trace"));
  EXPECT_EQ(text.find("inotify_init1("), std::string::npos)
      << "a new inotify instance was made";
  const auto stretches = opens_between_waits(text);
  const auto full = std::find_if(stretches.begin(), stretches.end(),
                                 [](const auto& s) { return s.size() >= file_count; });
  ASSERT_NE(full, stretches.end());
  std::set<std::string> read_after, others;
  for (auto s = full + 1; s != stretches.end(); ++s) {
    for (const std::string& path : *s) {
      if (path.rfind(hosts + "/", 0) != 0) continue;
      (appended.count(path) ? read_after : others).insert(path);
    }
  }
  EXPECT_EQ(read_after, appended);
  EXPECT_TRUE(others.empty()) << others.size() << " others opened, such as "
                              << *others.begin();
  const auto called = devices_called(dir.path);
  for (const char* d : {"late1", "late2", "late3"}) EXPECT_EQ(called.count(d), 1u) << d;
}

}  // namespace
}  // namespace brantwick::testing

// -t 0: between passes the daemon waits for the file to be written or its name
// to change in its directory, at most a second, instead of checking again at
// once; and a pass that found nothing to say says nothing.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "hardening/hardening_support.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct ChangeWait : DaemonTest {
  // Starts with -t 0 on a file of one notice and waits until it is retrieved
  // and the daemon waits for the next change.
  void start_waiting(const std::vector<std::string>& extra = {}) {
    write_file(logfile, change_line("edge0"));
    std::vector<std::string> args{"-t", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
    ASSERT_EQ(retrievals(1).size(), 1u);
    ASSERT_TRUE(wait_until_waiting(daemon.pid, 30s));
  }

  // Makes a change and waits until one more retrieval is recorded and the
  // daemon waits again.
  template <typename Change>
  void retrieved_after(Change change) {
    const std::size_t before = read_retrievals(dir.path).size();
    change();
    ASSERT_EQ(wait_for_retrievals(dir.path, before + 1, 60s).size(), before + 1);
    ASSERT_TRUE(wait_until_waiting(daemon.pid, 30s));
  }
};

TEST_F(ChangeWait, IdleDaemonUsesAlmostNoTimeAndSaysNothing) {
  start_waiting();
  settle(log, 100ms);
  const long ticks_before = cpu_ticks(daemon.pid);
  const std::size_t messages_before = log.messages.size();
  // Passes at least once a second meanwhile, each with nothing to say.
  std::this_thread::sleep_for(3s);
  settle(log, 100ms);
  const long ticks = cpu_ticks(daemon.pid) - ticks_before;
  EXPECT_EQ(log.messages.size(), messages_before);
  // At 100 ticks a second, a busy loop would take hundreds.
#ifdef BRANTWICK_SANITIZE
  EXPECT_LE(ticks, 30);
#else
  EXPECT_LE(ticks, 5);
#endif
}

// One inotify instance for the daemon's life, beside what any daemon holds:
// remade at every wake, its closing would cost each wake the kernel's grace
// period (that none is made again is seen in watch/wake_opens_test).
TEST_F(ChangeWait, HoldsOneInotifyInstanceAcrossWakes) {
  start_waiting();
  ASSERT_TRUE(wait_until(
      [&] { return descriptor_targets(daemon.pid) == idle_descriptors(true); }, 30s))
      << descriptor_targets(daemon.pid).size() << " descriptors";
  for (int round = 1; round <= 3; ++round)
    retrieved_after(
        [&] { append_file(logfile, change_line("edge" + std::to_string(round))); });
  EXPECT_TRUE(wait_until(
      [&] { return descriptor_targets(daemon.pid) == idle_descriptors(true); }, 30s));
}

// The directory is watched for names that come and go, the file itself for
// writes: a neighbour written to without pause wakes nothing.
TEST_F(ChangeWait, WritesToANeighbourWakeNothing) {
  start_waiting();
  struct stat file {
  }, directory{};
  ASSERT_EQ(stat(logfile.c_str(), &file), 0);
  ASSERT_EQ(stat(dir.path.c_str(), &directory), 0);
  std::vector<inotify_watch> watches;
  ASSERT_TRUE(wait_until(
      [&] {
        watches = inotify_watches(daemon.pid);
        return watches.size() >= 2;
      },
      30s));
  for (const auto& w : watches) {
    if (w.inode == file.st_ino) {
      EXPECT_NE(w.mask & IN_MODIFY, 0u) << "the file's writes wake the daemon";
    } else if (w.inode == directory.st_ino) {
      EXPECT_EQ(w.mask & (IN_MODIFY | IN_ATTRIB), 0u) << "mask " << std::hex << w.mask;
      EXPECT_NE(w.mask & IN_CREATE, 0u);
      EXPECT_NE(w.mask & IN_MOVED_TO, 0u);
      EXPECT_NE(w.mask & IN_DELETE, 0u);
    } else {
      ADD_FAILURE() << "a watch on inode " << w.inode;
    }
  }
  // And the daemon says nothing while its neighbour is written.
  settle(log, 100ms);
  const std::size_t messages_before = log.messages.size();
  std::atomic<bool> done{false};
  std::thread neighbour([&] {
    const std::string path = dir.file("neighbour.log");
    while (!done) append_file(path, "Mar  3 10:15:02 other 1: a line\n");
  });
  std::this_thread::sleep_for(2s);
  done = true;
  neighbour.join();
  settle(log, 100ms);
  EXPECT_EQ(log.messages.size(), messages_before);
  // A write to the file itself is still seen.
  retrieved_after([&] { append_file(logfile, change_line("edge1")); });
}

// A log host that writes everything into the watched file, the daemon's own
// messages too: they must not make it pass and speak again for ever.
TEST_F(ChangeWait, ItsOwnMessagesInTheWatchedFileDoNotKeepItBusy) {
  start_waiting({"-m", "%SYS-5-CONFIG_I", "-m", "config change"});
  settle(log, 100ms);
  const std::size_t sleeping_before = count_text(log, "Sleeping for 0 seconds");
  append_file(logfile, change_line("edge1"));
  copy_into_file(log, logfile, 5s);
  settle(log, 100ms);
  // edge1's pass, and perhaps one for its retrieval's own messages.
  EXPECT_LE(count_text(log, "Sleeping for 0 seconds"), sleeping_before + 3);
  EXPECT_EQ(read_retrievals(dir.path).size(), 2u);
  EXPECT_EQ(count_text(log, "reveals config change on 'loghost'"), 0u);
}

// A file that stays missing is warned about once, not at every pass.
TEST_F(ChangeWait, MissingFileIsWarnedAboutOnce) {
  start({"-t", "0"});
  ASSERT_TRUE(wait_for(log, "is un-openable", 30s));
  // Passes at least once a second meanwhile.
  std::this_thread::sleep_for(10s);
  settle(log, 100ms);
  EXPECT_EQ(count_text(log, "Unable to stat file '" + logfile + "'"), 1u);
  EXPECT_EQ(count_text(log, "Log file '" + logfile + "' is un-openable"), 1u);
  EXPECT_EQ(count_text(log, "Sleeping for 0 seconds"), 1u);
  // Once it is there it is read, and its going away is told again at once.
  retrieved_after([&] { write_file(logfile, change_line("edge1")); });
  ASSERT_EQ(unlink(logfile.c_str()), 0);
  ASSERT_TRUE(wait_for(log, "Unable to stat file '" + logfile + "'", 30s, 2));
}

TEST_F(ChangeWait, EachKindOfChangeIsRetrieved) {
  start_waiting();
  struct change_case {
    const char* name;
    // What comes before the change, which may take passes of its own.
    std::function<void(ChangeWait&)> prepare;
    std::function<void(ChangeWait&, const std::string& line)> change;
  };
  const change_case cases[] = {
      {"append", [](ChangeWait&) {},
       [](ChangeWait& t, const std::string& line) { append_file(t.logfile, line); }},
      {"rename rotation", [](ChangeWait&) {},
       [](ChangeWait& t, const std::string& line) {
         replace_entry(t.logfile, t.logfile + ".1");
         write_file(t.logfile, line);
       }},
      {"truncation",
       [](ChangeWait& t) {
         // Longer than what follows, so that the file is seen to shrink.
         t.retrieved_after([&] {
           append_file(t.logfile, std::string(2000, '.') + "\n" + change_line("pad"));
         });
       },
       [](ChangeWait& t, const std::string& line) { write_file(t.logfile, line); }},
      {"removal and appearance",
       [](ChangeWait& t) {
         ASSERT_EQ(unlink(t.logfile.c_str()), 0);
         ASSERT_TRUE(wait_for(t.log, "Unable to stat file", 60s));
       },
       [](ChangeWait& t, const std::string& line) { write_file(t.logfile, line); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = "edge" + std::to_string(++round);
    c.prepare(*this);
    retrieved_after([&] { c.change(*this, change_line(device)); });
    EXPECT_EQ(devices_called(dir.path)[device], 1);
  }
}

// A change that lands after a pass ended and before the daemon watches for the
// next one is not slept through.
TEST_F(ChangeWait, ChangeBetweenPassAndWatchIsRetrieved) {
  hold_in_paused_log();
  start_waiting();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // The daemon stops in the last message of a pass that has something to
    // say, before it watches: the log is paused and full, and the messages
    // of that pass are let through one by one up to its sleep.
    const std::size_t before = read_retrievals(dir.path).size();
    ASSERT_TRUE(pause_full(log));
    append_file(logfile, change_line("pad" + std::to_string(round)));
    ASSERT_TRUE(wait_until(
        [&] {
          if (wait_until_blocked_logging(daemon.pid, 100ms)) return true;
          take_one_datagram(log, 100ms);
          return false;
        },
        60s));
    append_file(logfile, change_line("edge" + std::to_string(round)));
    log.paused = false;
    // The pad's retrieval and the change's.
    ASSERT_EQ(wait_for_retrievals(dir.path, before + 2, 60s).size(), before + 2);
    ASSERT_TRUE(wait_until_waiting(daemon.pid, 30s));
  }
  const auto counts = devices_called(dir.path);
  for (int round = 1; round <= 3; ++round)
    EXPECT_EQ(counts.at("edge" + std::to_string(round)), 1);
}

}  // namespace
}  // namespace brantwick::testing

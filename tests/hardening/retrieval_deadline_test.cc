// Retrievals that never end: past -T seconds each one's process group gets
// SIGTERM, and SIGKILL ten seconds later if its process still runs; their
// places free for the devices behind them. With -T 0 nothing is ended.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log_event.h"
#include "hardening/hardening_support.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

constexpr int stuck_count = 64;  // every place

struct RetrievalDeadline : DaemonTest {
  // A retriever that records its call through the stub, then, for a device
  // named stuck..., never ends and ignores SIGTERM, and for one named hang...,
  // waits for a child of its own that never ends.
  std::string install_stuck_retriever() {
    const std::string script = dir.file("stuck");
    write_file(script, "#!/bin/sh\n'" + retriever +
                           "' \"$@\"\n"
                           "case $1 in\n"
                           "  stuck*) trap '' TERM; exec sleep 100000 ;;\n"
                           "  hang*) sleep 100000 & wait ;;\n"
                           "esac\n");
    chmod(script.c_str(), 0755);
    return script;
  }

  // Whether any process of the group that `pid` led still runs.
  static bool group_alive(pid_t pid) { return !live_group_members(pid).empty(); }
};

TEST_F(RetrievalDeadline, RetrievalsPastTheDeadlineAreEndedAndTheirPlacesFreed) {
  std::string lines = change_line("hang0");
  for (int i = 1; i < stuck_count; ++i) lines += change_line("stuck" + std::to_string(i));
  lines += change_line("next1") + change_line("next2");
  write_file(logfile, lines);
  children_guard stop_children(daemon.pid);
  ASSERT_EQ(
      run({"-p", pidfile, "-t", "1", "-T", "2", "-r", install_stuck_retriever(), logfile})
          .status,
      0);
  // Until the deadline only the first 64 can run.
  ASSERT_EQ(retrievals(stuck_count).size(), static_cast<std::size_t>(stuck_count));
  ASSERT_TRUE(wait_for(log, "Retrieval deadline set to 2 seconds", 30s));
  // Each retriever leads a process group of its own.
  for (pid_t child : children_of(daemon.pid)) {
    const auto stat = read_process_stat(child);
    if (stat) {
      EXPECT_EQ(stat->pgrp, child);
    }
  }
  // Past the deadline every one is ended, the stubborn ones by SIGKILL, and
  // the devices behind them are retrieved.
  const auto calls = retrievals(stuck_count + 2);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(stuck_count + 2));
  ASSERT_TRUE(wait_for(log, "ran longer than 2 seconds: ending it", 60s, stuck_count));
  const auto ended = with_text(log, "ran longer than 2 seconds: ending it");
  for (const auto& m : ended) {
    EXPECT_EQ(m.severity, sev_warning);
    EXPECT_EQ(m.pid, daemon.pid);
  }
  const auto hang = with_text(log, "Retrieval of 'hang0' by process ");
  ASSERT_EQ(hang.size(), 1u);
  for (const auto& m : ended) {
    const std::string text = m.text.substr(m.text.find("by process ") + 11);
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    EXPECT_TRUE(wait_until([&] { return !group_alive(pid); }, 60s)) << m.text;
  }
  EXPECT_TRUE(wait_until([&] { return children_of(daemon.pid).empty(); }, 60s)) << [&] {
    std::string left;
    for (pid_t child : children_of(daemon.pid)) {
      left += " " + std::to_string(child);
      for (const auto& a : process_arguments(child)) left += " [" + a + "]";
    }
    return left;
  }();
  EXPECT_EQ(devices_called(dir.path).count("next2"), 1u);
}

TEST_F(RetrievalDeadline, NoDeadlineKeepsThemRunning) {
  write_file(logfile, change_line("stuck1"));
  children_guard stop_children(daemon.pid);
  ASSERT_EQ(
      run({"-p", pidfile, "-t", "1", "-T", "0", "-r", install_stuck_retriever(), logfile})
          .status,
      0);
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_passes(3));
  const std::vector<pid_t> children = children_of(daemon.pid);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(is_running(children[0]));
  EXPECT_EQ(count_text(log, "ran longer than"), 0u);
}

// Retrievers that leave the group they were started in and ignore SIGTERM:
// a group signal finds nothing, their own process is still reached.
TEST_F(RetrievalDeadline, RetrieversThatLeaveTheirGroupAreEndedAllTheSame) {
  std::string lines;
  for (int i = 0; i < stuck_count; ++i) {
    const std::string device = "leaver" + std::to_string(i);
    write_file(dir.file("status." + device), "leave 0");
    lines += change_line(device);
  }
  lines += change_line("next1");
  write_file(logfile, lines);
  children_guard stop_children(daemon.pid);
  start({"-T", "1", "-R", "3600"});
  ASSERT_EQ(retrievals(stuck_count).size(), static_cast<std::size_t>(stuck_count));
  // Each has left for the daemon's own group.
  ASSERT_TRUE(wait_until(
      [&] {
        for (pid_t child : children_of(daemon.pid)) {
          const auto stat = read_process_stat(child);
          if (stat && stat->pgrp == child) return false;
        }
        return true;
      },
      60s));
  // SIGKILL through each one's descriptor frees every place.
  const auto calls = retrievals(stuck_count + 1);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(stuck_count + 1));
  EXPECT_EQ(devices_called(dir.path).count("next1"), 1u);
  for (const auto& call : calls) {
    if (call.args[0] != "next1") {
      EXPECT_TRUE(wait_until([&] { return !is_running(call.pid); }, 60s)) << call.pid;
    }
  }
  EXPECT_EQ(count_text(log, "could not be ended"), 0u);
  EXPECT_TRUE(is_running(daemon.pid)) << "the daemon never signals its own group";
}

// A retriever that became another user cannot be signalled by the daemon's
// user: it is let go, its place freed and its device tried again.
TEST_F(RetrievalDeadline, RetrieverThatBecameAnotherUserIsLetGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stage a set-uid retriever";
  ASSERT_EQ(chown(retriever.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(retriever.c_str(), 04755), 0);
  write_file(dir.file("status.edge1"), "become-root 0");
  chmod(dir.file("status.edge1").c_str(), 0666);
  write_file(logfile, change_line("edge1"));
  start({"-u", "nobody", "-T", "1", "-R", "1"});
  const auto calls = retrievals(2);
  ASSERT_EQ(calls.size(), 2u);
  process_guard stuck(calls[0].pid);
  const std::string said = "Retrieval of 'edge1' by process " +
                           std::to_string(calls[0].pid) +
                           " could not be ended: its place is freed";
  ASSERT_TRUE(wait_for(log, said, 60s));
  EXPECT_EQ(with_text(log, said)[0].severity, sev_error);
  EXPECT_TRUE(wait_for(log, "Retrying retrieval of 'edge1' (try 2)", 60s));
  EXPECT_TRUE(is_running(calls[0].pid)) << "let go, not ended";
}

}  // namespace
}  // namespace brantwick::testing

// The signals an operator sends the daemon, through the real program: SIGTERM
// and SIGINT stop it cleanly, even amid a pass over a large file; SIGHUP makes
// it check now; SIGUSR1 makes it say what it is doing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/log_event.h"
#include "hardening/hardening_support.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct DaemonSignals : DaemonTest {
  // A retriever that records its call and then never ends, ignoring SIGTERM.
  std::string install_stuck_retriever() {
    const std::string script = dir.file("stuck");
    write_file(script, "#!/bin/sh\n'" + retriever +
                           "' \"$@\"\ntrap '' TERM\nexec sleep 100000\n");
    chmod(script.c_str(), 0755);
    return script;
  }
  run_result start_with(const std::string& program,
                        const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-p", pidfile, "-r", program};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(logfile);
    run_result result = run(args);
    EXPECT_EQ(result.status, 0) << result.stderr_text;
    return result;
  }
};

TEST_F(DaemonSignals, StopEndsTheRetrieversRemovesThePidFileAndExitsZero) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const std::size_t before = read_retrievals(dir.path).size();
    write_file(logfile, change_line("edge1") + change_line("edge2"));
    children_guard stop_children(daemon.pid);
    start_with(install_stuck_retriever(), {"-t", "600"});
    ASSERT_EQ(retrievals(before + 2).size(), before + 2);
    ASSERT_TRUE(wait_for(log, "Sleeping for 600 seconds", 30s));
    std::vector<pid_t> groups = children_of(daemon.pid);
    ASSERT_EQ(groups.size(), 2u);
    // Each retriever starts with no signal blocked.
    for (pid_t child : groups) EXPECT_EQ(signal_set(child, "SigBlk"), "0000000000000000");

    ASSERT_EQ(kill(daemon.pid, signal_number), 0);
    EXPECT_EQ(wait_for_exit(daemon.pid, 60s), 0);
    daemon.pid = 0;
    ASSERT_TRUE(wait_for(log, "Stopping: 0 retrievals queued, 2 running", 30s));
    EXPECT_EQ(with_text(log, "Stopping: ")[0].severity, sev_info);
    // The stubborn ones were killed too: nothing of it runs on.
    for (pid_t group : groups)
      EXPECT_TRUE(wait_until([&] { return live_group_members(group).empty(); }, 10s))
          << group;
    EXPECT_FALSE(std::filesystem::exists(pidfile));
    log.messages.clear();
  }
}

// The log, paused and full, holds the daemon inside a message it logs while
// reading (the layout warning of the first line); a stop sent then ends the
// reading at the next block, before the rest of the file and its retrievals.
TEST_F(DaemonSignals, StopAmidAPassOverALargeFileEndsItsReading) {
  hold_in_paused_log();
  write_file(logfile, "");
  start_with(retriever, {"-t", "600"});
  ASSERT_TRUE(wait_for(log, "Sleeping for 600 seconds", 30s));
  constexpr int devices = 100'000;
  std::string lines;
  for (int i = 0; i < devices; ++i) lines += change_line("d" + std::to_string(i));
  const std::optional<unsigned long> queued = stop_inside_a_pass(lines);
  ASSERT_TRUE(queued);
  EXPECT_LT(*queued, static_cast<unsigned long>(devices));
  EXPECT_EQ(count_text(log, "reveals config change"), 0u);
  EXPECT_TRUE(read_retrievals(dir.path).empty());
}

TEST_F(DaemonSignals, HangupStartsAPassAtOnce) {
  write_file(logfile, change_line("edge1"));
  start_with(retriever, {"-t", "600"});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_for(log, "Sleeping for 600 seconds", 30s));
  append_file(logfile, change_line("edge2"));
  ASSERT_EQ(kill(daemon.pid, SIGHUP), 0);
  // Without it, the next pass would come ten minutes later.
  ASSERT_EQ(retrievals(2).size(), 2u);
  EXPECT_TRUE(is_running(daemon.pid));
  EXPECT_EQ(devices_called(dir.path)["edge2"], 1);
}

TEST_F(DaemonSignals, Usr1SaysWhatIsGoingOn) {
  write_file(logfile, change_line("edge1"));
  children_guard stop_children(daemon.pid);
  start_with(install_stuck_retriever(), {"-t", "600"});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_for(log, "Sleeping for 600 seconds", 30s));
  const std::vector<pid_t> running = children_of(daemon.pid);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(kill(daemon.pid, SIGUSR1), 0);
  ASSERT_TRUE(wait_for(log, "Retrieving 'edge1' in process ", 30s));
  const auto status = with_text(log, "Status: ");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].text, "Status: 0 retrievals queued, 1 running, 0 messages lost");
  EXPECT_EQ(status[0].severity, sev_info);
  const std::string each = with_text(log, "Retrieving 'edge1' in process ")[0].text;
  EXPECT_EQ(
      each.rfind("Retrieving 'edge1' in process " + std::to_string(running[0]) + " for ",
                 0),
      0u)
      << each;
  EXPECT_TRUE(is_running(daemon.pid));
}

}  // namespace
}  // namespace brantwick::testing

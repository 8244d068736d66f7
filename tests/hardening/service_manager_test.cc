// A service manager that does not read, or cannot be reached, holds nothing
// up; and its status line follows retrievals that end while the daemon waits.
#include <signal.h>
#include <unistd.h>

#include "common/log_event.h"
#include "support/daemon_fixture.h"
#include "support/notify_sink.h"

namespace brantwick::testing {
namespace {

struct ServiceManager : DaemonTest {
  std::string errors = dir.file("stderr");

  // The daemon in the foreground, told to notify `address`.
  void start_notifying(const std::string& address, const std::vector<std::string>& args) {
    std::vector<std::string> full{program, "-n", "-p", pidfile};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(logfile);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    daemon.pid = spawn_in_private_dev(log.dev, full, errors);
    unsetenv("NOTIFY_SOCKET");
  }

  // Appends a notice of each of `devices` in turn, each retrieved before the
  // next: passes go on.
  void retrieve_in_turn(const std::vector<std::string>& devices) {
    for (const std::string& device : devices) {
      const std::size_t before = read_retrievals(dir.path).size();
      append_file(logfile, change_line(device));
      ASSERT_EQ(retrievals(before + 1).size(), before + 1) << device;
    }
  }
};

// A frozen manager once held the daemon in its first datagram for good: no
// pass, no signal answered, only SIGKILL ended it.
TEST_F(ServiceManager, ManagerThatNeverReadsHoldsNothingUp) {
  notify_sink manager(dir.file("notify"));
  ASSERT_GT(fill_queue(manager), 0u);
  write_file(logfile, change_line("edge0"));
  start_notifying(manager.address, {"-t", "0", "-r", retriever});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(retrieve_in_turn({"edge1", "edge2", "edge3", "edge4"}));
  ASSERT_EQ(kill(daemon.pid, SIGUSR1), 0);
  ASSERT_TRUE(wait_for(log, "Status: ", 30s));
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(daemon.pid, 30s), 0) << read_file(errors);
  daemon.pid = 0;
  // A full queue is a manager that is there: nothing to warn of.
  EXPECT_EQ(count_text(log, "Unable to notify the service manager"), 0u);
}

// A manager nobody listens for once left no trace at all.
TEST_F(ServiceManager, ManagerThatCannotBeReachedIsNamedOnce) {
  write_file(logfile, change_line("edge0"));
  start_notifying(dir.file("no-manager"), {"-t", "0", "-r", retriever});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(retrieve_in_turn({"edge1", "edge2", "edge3"}));
  ASSERT_TRUE(wait_for(log, "Unable to notify the service manager", 30s));
  const auto said = with_text(log, "Unable to notify the service manager");
  ASSERT_EQ(said.size(), 1u) << "at most once a minute";
  EXPECT_EQ(said[0].text,
            "Unable to notify the service manager: No such file or directory");
  EXPECT_EQ(said[0].severity, sev_warning);
  EXPECT_EQ(said[0].pid, daemon.pid);
}

// The status was sent after a pass alone: with a long interval it still said
// a retrieval ran long after it had ended.
TEST_F(ServiceManager, StatusFollowsARetrievalThatEndsDuringTheWait) {
  const std::string sleeper = install_retriever_stub(dir.path, "sleeper");
  notify_sink manager(dir.file("notify"));
  write_file(logfile, change_line("edge1"));
  // Not tried again once killed: nothing waits after it.
  start_notifying(manager.address, {"-t", "3600", "-R", "0", "-r", sleeper});
  ASSERT_TRUE(wait_for_notice(manager, "STATUS=Sleeping: 0 queued, 1 running", 30s));
  ASSERT_TRUE(wait_for(log, "Sleeping for 3600 seconds", 30s));
  const auto calls = retrievals(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(kill(calls[0].pid, SIGKILL), 0);
  ASSERT_TRUE(wait_for_notice(manager, "STATUS=Sleeping: 0 queued, 0 running", 30s));
  EXPECT_EQ(count_text(log, "Sleeping for"), 1u) << "said within the wait, not by a pass";
}

}  // namespace
}  // namespace brantwick::testing

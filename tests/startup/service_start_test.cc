// How the daemon starts as a service: one instance per PID file, a starter
// that tells whether the daemon could run, and the foreground under a service
// manager that it tells how it stands.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/log_event.h"
#include "support/daemon_fixture.h"
#include "support/notify_sink.h"

namespace brantwick::testing {
namespace {

using ServiceStart = DaemonTest;

TEST_F(ServiceStart, SecondInstanceWithThePidFileIsRefusedAndTheFileUntouched) {
  write_file(logfile, change_line("edge1"));
  start();
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_passes(1));
  const std::string held = read_file(pidfile);
  struct stat before {};
  ASSERT_EQ(stat(pidfile.c_str(), &before), 0);

  const run_result second = run_in_private_dev(
      log.dev, {program, "-p", pidfile, "-t", "1", "-r", retriever, logfile});
  EXPECT_EQ(second.status, 1);
  const std::string said = "Another brantwick holds pid file '" + pidfile + "'";
  ASSERT_TRUE(wait_for(log, said, 30s));
  const auto found = with_text(log, said);
  EXPECT_EQ(found[0].text, said);
  EXPECT_EQ(found[0].severity, sev_error);
  EXPECT_EQ(found[0].pid, second.pid);
  EXPECT_EQ(read_file(pidfile), held);
  struct stat after {};
  ASSERT_EQ(stat(pidfile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The one that runs goes on alone: a new notice is retrieved once.
  append_file(logfile, change_line("edge2"));
  ASSERT_EQ(retrievals(2).size(), 2u);
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(devices_called(dir.path),
            (std::map<std::string, int>{{"edge1", 1}, {"edge2", 1}}));
  EXPECT_EQ(count_text(log, "Running with pid"), 1u);
}

// The daemon's user could not run the retriever: the start fails, after the
// daemon's word, instead of every retrieval later.
TEST_F(ServiceStart, RetrieverTheDaemonsUserCannotRunEndsTheStart) {
  const std::string own = stage_program(retriever_stub_binary(), dir.path, "roots-only");
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  write_file(logfile, change_line("edge1"));
  chmod(logfile.c_str(), 0644);
  const run_result result =
      run({"-p", pidfile, "-u", "65534", "-g", "65534", "-t", "1", "-r", own, logfile});
  EXPECT_EQ(result.status, 1);
  const std::string said =
      "Retrieval program '" + own + "' cannot be executed: Permission denied";
  ASSERT_TRUE(wait_for(log, said, 30s));
  const auto found = with_text(log, said);
  EXPECT_EQ(found[0].severity, sev_error);
  EXPECT_NE(found[0].pid, result.pid);
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  settle(log, 200ms);
  EXPECT_EQ(count_text(log, "Sleeping"), 0u);
  // Root may run it: the same start without -u succeeds.
  start();
  ASSERT_EQ(retrievals(1).size(), 1u);
}

// In the foreground, under a manager reached through a path or an abstract
// address: ready once it could run, its status after a pass, its stop.
TEST_F(ServiceStart, ForegroundDaemonTellsItsServiceManagerHowItStands) {
  const std::string sleeper = install_retriever_stub(dir.path, "sleeper");
  for (const std::string& address :
       {dir.file("notify"), "@brantwick-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(address);
    notify_sink manager(address);
    const std::string device = "edge-" + std::to_string(address.size());
    write_file(logfile, change_line(device));
    const std::string errors = dir.file("stderr");
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    const pid_t started = spawn_in_private_dev(
        log.dev, {program, "-n", "-p", pidfile, "-t", "1", "-r", sleeper, logfile},
        errors);
    unsetenv("NOTIFY_SOCKET");
    daemon.pid = started;
    ASSERT_TRUE(wait_for_notice(manager, "READY=1", 30s));
    EXPECT_EQ(manager.datagrams[0], "READY=1");
    // The process itself: no fork, no new session, its streams as given.
    EXPECT_EQ(started_pid(pidfile), started);
    EXPECT_EQ(getsid(started), getsid(0));
    const std::vector<std::string> held = descriptor_targets(started);
    EXPECT_NE(std::find(held.begin(), held.end(), "2 -> " + errors), held.end());

    ASSERT_TRUE(wait_for_notice(manager, "STATUS=Sleeping: 0 queued, 1 running", 30s));
    ASSERT_TRUE(wait_until([&] { return devices_called(dir.path)[device] == 1; }, 60s));
    retrieval call;
    for (const retrieval& r : read_retrievals(dir.path))
      if (r.args.at(0) == device) call = r;
    // The retriever has neither the manager's address nor the daemon's streams.
    for (const std::string& variable : process_environment(call.pid))
      EXPECT_NE(variable.rfind("NOTIFY_SOCKET=", 0), 0u) << variable;
    EXPECT_EQ(
        descriptor_targets(call.pid),
        (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));
    ASSERT_TRUE(wait_for(log, "Staying in the foreground", 30s));
    EXPECT_EQ(with_text(log, "Staying in the foreground")[0].severity, sev_debug);

    ASSERT_EQ(kill(started, SIGTERM), 0);
    ASSERT_TRUE(wait_for_notice(manager, "STOPPING=1", 30s));
    EXPECT_EQ(wait_for_exit(started, 60s), 0) << read_file(errors);
    daemon.pid = 0;
    EXPECT_FALSE(std::filesystem::exists(pidfile));
    // Its retriever was ended with it.
    EXPECT_TRUE(wait_until([&] { return !is_running(call.pid); }, 30s));
    log.messages.clear();
  }
}

}  // namespace
}  // namespace brantwick::testing

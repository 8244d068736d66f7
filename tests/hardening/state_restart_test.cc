// The state kept across restarts (-S): a restart retrieves what waited and
// nothing that was retrieved, whatever happened to the files meanwhile, and a
// state that cannot be trusted is said so and not used.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_event.h"
#include "hardening/hardening_support.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct StateRestart : DaemonTest {
  std::string state = dir.file("state");

  run_result start_kept(const std::string& program,
                        const std::vector<std::string>& extra = {"-t", "1"}) {
    std::vector<std::string> args{"-p", pidfile, "-S", state, "-r", program};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(logfile);
    run_result result = run(args);
    EXPECT_EQ(result.status, 0) << result.stderr_text;
    return result;
  }
  void stop() {
    ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
    ASSERT_EQ(wait_for_exit(daemon.pid, 60s), 0);
    daemon.pid = 0;
  }
  // A retrieval still running at a stop is kept as queued and done again by
  // the next instance: tests that count each device once stop when none runs.
  void stop_when_idle() {
    ASSERT_TRUE(wait_until([&] { return children_of(daemon.pid).empty(); }, 60s));
    stop();
  }
  // Each device of `names` retrieved exactly once, and nothing else.
  void expect_each_once(const std::vector<std::string>& names) {
    std::map<std::string, int> expected;
    for (const std::string& name : names) expected[name] = 1;
    EXPECT_EQ(devices_called(dir.path), expected);
  }
};

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

std::string change_lines(const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) lines += change_line(name);
  return lines;
}

TEST_F(StateRestart, RestartOverRetrievedDevicesRetrievesNone) {
  std::vector<std::string> names = numbered("dev", 2000);
  write_file(logfile, change_lines(names));
  start_kept(retriever);
  ASSERT_EQ(retrievals(2000).size(), 2000u);
  ASSERT_TRUE(wait_passes(1));
  stop_when_idle();

  start_kept(retriever);
  ASSERT_TRUE(wait_passes(2));
  append_file(logfile, change_line("late"));
  ASSERT_EQ(retrievals(2001).size(), 2001u);
  ASSERT_TRUE(wait_passes(1));
  names.push_back("late");
  expect_each_once(names);
  // Only the first start found the file new.
  EXPECT_EQ(count_text(log, "has rotated"), 1u);
  struct stat status {};
  ASSERT_EQ(stat(state.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Those running at the stop are ended and kept as queued, with those queued:
// each is retrieved once by the next instance.
TEST_F(StateRestart, QueuedAndRunningDevicesAreRetrievedOnceAfterARestart) {
  const std::string held = dir.file("held");
  std::filesystem::create_directory(held);
  chmod(held.c_str(), 0755);
  const std::string sleeper = install_retriever_stub(held, "sleeper");
  const std::vector<std::string> names = numbered("dev", 100);
  write_file(logfile, change_lines(names));
  children_guard stop_children(daemon.pid);
  start_kept(sleeper);
  ASSERT_EQ(wait_for_retrievals(held, 64, 60s).size(), 64u);
  ASSERT_TRUE(wait_passes(1));
  stop();
  ASSERT_TRUE(wait_for(log, "Stopping: 36 retrievals queued, 64 running", 30s));
  // None of them runs on beside the next instance's.
  for (const retrieval& held_call : read_retrievals(held))
    EXPECT_FALSE(is_running(held_call.pid)) << held_call.pid;

  start_kept(retriever);
  ASSERT_EQ(retrievals(100).size(), 100u);
  ASSERT_TRUE(wait_passes(2));
  expect_each_once(names);
}

// Notices written to the old file between the stop and the rotation are read
// from where the stopped daemon left it.
TEST_F(StateRestart, RotationWhileStoppedLosesNothing) {
  for (const bool by_copy : {false, true}) {
    SCOPED_TRACE(by_copy ? "copytruncate" : "rename");
    const std::string name = by_copy ? "copied" : "renamed";
    logfile = dir.file(name + ".log");
    state = dir.file(name + ".state");
    write_file(logfile, change_line(name + "-before"));
    start_kept(retriever);
    ASSERT_TRUE(
        wait_until([&] { return devices_called(dir.path)[name + "-before"] == 1; }, 60s));
    ASSERT_TRUE(wait_passes(1));
    stop_when_idle();

    append_file(logfile, change_line(name + "-while-stopped"));
    const std::string old = logfile + ".1";
    if (by_copy) {
      std::filesystem::copy_file(logfile, old);
      ASSERT_EQ(truncate(logfile.c_str(), 0), 0);
    } else {
      ASSERT_EQ(rename(logfile.c_str(), old.c_str()), 0);
    }
    append_file(logfile, change_line(name + "-fresh"));
    start_kept(retriever);
    ASSERT_TRUE(wait_until(
        [&] {
          auto called = devices_called(dir.path);
          return called[name + "-while-stopped"] == 1 && called[name + "-fresh"] == 1;
        },
        60s));
    ASSERT_TRUE(wait_passes(2));
    std::map<std::string, int> called;
    for (const auto& [device, count] : devices_called(dir.path))
      if (device.rfind(name, 0) == 0) called[device] = count;
    EXPECT_EQ(called, (std::map<std::string, int>{{name + "-before", 1},
                                                  {name + "-fresh", 1},
                                                  {name + "-while-stopped", 1}}));
    stop();
  }
}

// Two rotations while stopped: the file in the middle, which neither the
// watched name nor the known file's new one shows, is read too.
TEST_F(StateRestart, TwoRotationsWhileStoppedLoseNothing) {
  write_file(logfile + ".1", change_line("rotated-before-the-start"));
  write_file(logfile, change_line("before"));
  start_kept(retriever);
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_passes(1));
  stop_when_idle();

  append_file(logfile, change_line("while-stopped"));
  rotate_numbered(logfile);
  write_file(logfile, change_line("middle"));
  rotate_numbered(logfile);
  write_file(logfile, change_line("fresh"));
  start_kept(retriever);
  ASSERT_EQ(retrievals(4).size(), 4u);
  ASSERT_TRUE(wait_passes(2));
  expect_each_once({"before", "while-stopped", "middle", "fresh"});
}

TEST_F(StateRestart, StateThatCannotBeTrustedIsSaidSoAndNotUsed) {
  const std::string key = "key 0000000000000001 0000000000000002\n";
  const std::string whole = "brantwick state 1\n" + key + "end 0 0\n";
  const struct {
    const char* name;
    std::string text;  // written as the state file; none: a symbolic link loop
    bool unreadable;
  } cases[] = {
      {"empty", "", false},
      {"bad-line", "brantwick state 1\n" + key + "file /x 1\nend 1 0\n", false},
      {"truncated", whole.substr(0, whole.size() - 4), false},
      {"foreign-version", "brantwick state 9\n" + key + "end 0 0\n", false},
      {"loop", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logfile = dir.file(std::string(c.name) + ".log");
    state = dir.file(std::string(c.name) + ".state");
    if (c.unreadable) {
      ASSERT_EQ(symlink(state.c_str(), state.c_str()), 0);
    } else {
      write_file(state, c.text);
    }
    const std::string device = std::string(c.name) + "-device";
    write_file(logfile, change_line(device));
    log.messages.clear();
    start_kept(retriever);
    const std::string said =
        c.unreadable ? "Unable to read state file '" + state +
                           "': Too many levels of symbolic links (unnecessary config "
                           "check-ins may result)"
                     : "State file '" + state +
                           "' is damaged (unnecessary config check-ins may result)";
    ASSERT_TRUE(wait_for(log, said, 30s));
    const auto found = with_text(log, said);
    EXPECT_EQ(found[0].text, said);
    EXPECT_EQ(found[0].severity, sev_warning);
    EXPECT_EQ(found[0].pid, daemon.pid);
    // Read from the beginning, as without a state.
    ASSERT_TRUE(wait_until([&] { return devices_called(dir.path)[device] == 1; }, 60s));
    ASSERT_TRUE(wait_passes(1));
    // Told once, before the first pass.
    EXPECT_EQ(count_text(log, said), 1u);
    const auto first = [&](const std::string& text) {
      for (std::size_t i = 0; i < log.messages.size(); ++i)
        if (log.messages[i].text.find(text) != std::string::npos) return i;
      return log.messages.size();
    };
    EXPECT_LT(first(said), first("reveals config change"));
    stop();
    // The stop wrote a whole state in its place.
    EXPECT_EQ(read_file(state).rfind("brantwick state 2\n", 0), 0u);
  }
}

// A state beside which the daemon's user cannot make a file refuses the start,
// before the starter exits: not a failure at every write later.
TEST_F(StateRestart, StateDirectoryTheDaemonCannotWriteRefusesTheStart) {
  const std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  chmod(locked.c_str(), 0755);
  state = locked + "/state";
  write_file(logfile, change_line("edge1"));
  chmod(logfile.c_str(), 0644);
  const run_result result = run({"-p", pidfile, "-S", state, "-r", retriever, "-u",
                                 "65534", "-g", "65534", logfile});
  EXPECT_EQ(result.status, 1);
  const std::string said =
      "Unable to write state file '" + state + "': Permission denied";
  ASSERT_TRUE(wait_for(log, said, 30s));
  EXPECT_EQ(with_text(log, said)[0].severity, sev_error);
  EXPECT_EQ(count_text(log, "Sleeping"), 0u);
  EXPECT_TRUE(read_retrievals(dir.path).empty());
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// A state that cannot be written later is said once a minute; the daemon goes
// on.
TEST_F(StateRestart, StateThatCannotBeWrittenIsSaidAndTheDaemonGoesOn) {
  const std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
  chmod(locked.c_str(), 0755);
  state = locked + "/state";
  write_file(logfile, change_line("edge1"));
  chmod(logfile.c_str(), 0644);
  start_kept(retriever, {"-t", "1", "-u", "65534", "-g", "65534"});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_until(
      [&] { return read_file(state).find("\nend ") != std::string::npos; }, 60s));
  const std::string before = read_file(state);
  // Its own directory closed to it, as a mistaken chmod would.
  chmod(locked.c_str(), 0555);
  append_file(logfile, change_line("edge2"));
  const std::string said =
      "Unable to write state file '" + state + "': Permission denied";
  ASSERT_TRUE(wait_for(log, said, 30s));
  const auto found = with_text(log, said);
  EXPECT_EQ(found[0].text, said);
  EXPECT_EQ(found[0].severity, sev_error);
  EXPECT_EQ(found[0].pid, daemon.pid);
  ASSERT_EQ(retrievals(2).size(), 2u);
  // Tried again every 5 s meanwhile, and told no more.
  ASSERT_TRUE(wait_passes(8));
  append_file(logfile, change_line("edge3"));
  ASSERT_EQ(retrievals(3).size(), 3u);
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(count_text(log, "Unable to write state file"), 1u);
  EXPECT_EQ(read_file(state), before);
}

// A state another user could have written is refused: its offsets, its queue
// and its key would be theirs.
TEST_F(StateRestart, StateOthersCouldWriteRefusesTheStart) {
  const struct {
    const char* name;
    mode_t directory_mode;
    uid_t file_owner;
    mode_t file_mode;
    const char* reason;
  } cases[] = {
      {"OpenDirectory", 0777, 0, 0600,
       "its directory's mode 0777 lets others replace it"},
      {"FileOfAnotherUser", 0755, 65534, 0600, "it is owned by uid 65534"},
      {"FileOthersMayWrite", 0755, 0, 0666, "its mode 0666 lets others write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = dir.file(c.name);
    std::filesystem::create_directory(place);
    chmod(place.c_str(), c.directory_mode);
    state = place + "/state";
    write_file(state, "brantwick state 2\n");
    ASSERT_EQ(chown(state.c_str(), c.file_owner, 0), 0);
    chmod(state.c_str(), c.file_mode);
    write_file(logfile, change_line("edge1"));
    const run_result result = run({"-p", pidfile, "-S", state, "-r", retriever, logfile});
    EXPECT_EQ(result.status, 1);
    const std::string said = "State file '" + state + "' is not safe: " + c.reason;
    ASSERT_TRUE(wait_for(log, said, 30s));
    EXPECT_EQ(with_text(log, said)[0].severity, sev_error);
  }
  EXPECT_TRUE(read_retrievals(dir.path).empty());
  // The sticky bit keeps others from replacing the file: such a directory is
  // safe.
  const std::string sticky = dir.file("sticky");
  std::filesystem::create_directory(sticky);
  chmod(sticky.c_str(), 01777);
  state = sticky + "/state";
  start_kept(retriever);
  ASSERT_EQ(retrievals(1).size(), 1u);
}

TEST_F(StateRestart, KillBetweenPassesLosesNothing) {
  write_file(logfile, change_line("a") + change_line("b"));
  start_kept(retriever);
  ASSERT_EQ(retrievals(2).size(), 2u);
  ASSERT_TRUE(wait_passes(1));
  append_file(logfile, change_line("c"));
  ASSERT_EQ(retrievals(3).size(), 3u);
  ASSERT_TRUE(wait_passes(1));
  const pid_t killed = daemon.pid;
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_EQ(wait_for_exit(killed, 60s), 128 + SIGKILL);
  daemon.pid = 0;
  append_file(logfile, change_line("d"));

  // Its PID file names a dead process and is no longer locked: taken over.
  start_kept(retriever);
  ASSERT_NE(daemon.pid, killed);
  ASSERT_TRUE(wait_until([&] { return devices_called(dir.path)["d"] == 1; }, 60s));
  ASSERT_TRUE(wait_passes(1));
  // At least once: what the last write had not yet kept is read again.
  for (const char* device : {"a", "b", "c", "d"})
    EXPECT_GE(devices_called(dir.path)[device], 1) << device;
  EXPECT_EQ(devices_called(dir.path)["d"], 1);
}

// The device number of a file system may change with a reboot: a state
// written under another one resumes all the same.
TEST_F(StateRestart, StateWrittenUnderAnotherDeviceNumberResumes) {
  write_file(logfile, change_line("edge1"));
  start_kept(retriever);
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_passes(1));
  stop_when_idle();

  std::istringstream in(read_file(state));
  std::string edited;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("file ", 0) == 0) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      ASSERT_EQ(f.size(), 11u);
      ASSERT_EQ(f[2], f[3]) << "the file lies on its directory's device";
      f[2] = f[3] = "12345";
      line.clear();
      for (const std::string& field : f) line += (line.empty() ? "" : " ") + field;
    }
    edited += line + "\n";
  }
  write_file(state, edited);

  start_kept(retriever);
  ASSERT_TRUE(wait_passes(2));
  append_file(logfile, change_line("edge2"));
  ASSERT_EQ(retrievals(2).size(), 2u);
  ASSERT_TRUE(wait_passes(1));
  expect_each_once({"edge1", "edge2"});
  EXPECT_EQ(count_text(log, "has rotated"), 1u);
}

// A stop amid a pass keeps where the reading stopped and what it had queued;
// the next start reads on from there.
TEST_F(StateRestart, StopAmidAPassThenAStartReadsOnFromThere) {
  hold_in_paused_log();
  write_file(logfile, "");
  start_kept(retriever, {"-t", "600"});
  ASSERT_TRUE(wait_for(log, "Sleeping for 600 seconds", 30s));
  // 200 devices, each after 40 KB of other lines: blocks of the reader hold few.
  std::vector<std::string> names{"odd1"};
  std::string lines;
  const std::string noise = device_line("host", std::string(180, 'n'));
  for (int i = 0; i < 200; ++i) {
    names.push_back("d" + std::to_string(i));
    lines += change_line(names.back());
    for (int j = 0; j < 200; ++j) lines += noise;
  }
  const std::optional<unsigned long> queued = stop_inside_a_pass(lines);
  ASSERT_TRUE(queued);
  EXPECT_GT(*queued, 0u);
  EXPECT_LT(*queued, names.size());
  EXPECT_TRUE(read_retrievals(dir.path).empty());

  start_kept(retriever);
  ASSERT_EQ(retrievals(names.size()).size(), names.size());
  ASSERT_TRUE(wait_passes(2));
  expect_each_once(names);
}

// A crash amid a write leaves its temporary file: the next start removes it,
// and nothing else beside the state.
TEST_F(StateRestart, TemporaryFilesACrashLeftAreRemoved) {
  const std::string left = state + ".Ab3xYz";
  const std::vector<std::string> kept = {state + ".Ab3xY", state + ".Ab3xYz.1",
                                         state + "-Ab3xYz", dir.file("other.Ab3xYz")};
  write_file(left, "brantwick state 2\n");
  for (const std::string& path : kept) write_file(path, "x");
  write_file(logfile, change_line("edge1"));
  start_kept(retriever);
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_passes(1));
  EXPECT_NE(access(left.c_str(), F_OK), 0) << left;
  for (const std::string& path : kept) EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
}

}  // namespace
}  // namespace brantwick::testing

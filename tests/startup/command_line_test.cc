// The command line through the real program: refusals, and the messages of
// every accepted setting, as the system log receives them.
#include "startup/command_line.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/log_event.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

// Adds one helper to the daemon fixture, refused_start, which every refusal test below uses to
// check the exit status, the message, its count and its sender in one place.
struct CommandLine : DaemonTest {
  // Runs a start that must be refused with `message`: exit status 1, and that
  // message once, from the process started. Gives it, or none after a failure.
  std::optional<syslog_message> refused_start(const std::vector<std::string>& args,
                                              const std::string& message,
                                              run_result& result) {
    // Messages from an earlier case would still match with_text and break the exactly-once check,
    // so the log is emptied before each run.
    log.messages.clear();
    result = run(args);
    EXPECT_EQ(result.status, 1);
    // After 30 seconds without the message, the helper returns nullopt so that the caller's
    // ASSERT_TRUE(found) ends the case instead of indexing an empty result.
    if (!wait_for(log, message, 30s)) {
      ADD_FAILURE() << "never logged: " << message;
      return std::nullopt;
    }
    // This waits a little longer for late copies, so that a refusal logged twice is counted as two
    // and not seen as one.
    settle(log, 200ms);
    const auto found = with_text(log, message);
    if (found.size() != 1u) {
      ADD_FAILURE() << found.size() << " times logged: " << message;
      return std::nullopt;
    }
    EXPECT_EQ(found[0].text, message);
    // The refusal must come from the process that run started, not from a forked child, which
    // shows it happened before any fork.
    EXPECT_EQ(found[0].pid, result.pid);
    return found[0];
  }
};

TEST_F(CommandLine, RefusalsAreLoggedAndEndWithStatusOne) {
  const std::string r = dir.file("r"), s = dir.file("s"), a = dir.file("a.pid"),
                    b = dir.file("b.pid");
  // With usage set, the case expects a parser error whose stderr ends with the usage line; with it
  // clear, stderr must stay empty.
  const struct {
    std::vector<std::string> args;
    std::string message;
    int severity;
    bool usage;
  } cases[] = {
      {{"-s", "local8", "-r", r, "f"},
       "Unknown syslog facility 'local8'",
       sev_error,
       false},
      {{"-p", a, "-p", b, "-r", r, "f"},
       "Multiple PID files specified ('" + a + "' and '" + b + "')",
       sev_error,
       false},
      {{"-r", r, "-r", s, "f"},
       "Multiple retrieval programs specified ('" + r + "' and '" + s + "'",
       sev_error,
       false},
      {{"-p", a, "-S", s, "-n", "-S", b, "-r", r, "f"},
       "Multiple state files specified ('" + s + "' and '" + b + "')",
       sev_error,
       false},
      {{"-p", a, "-t", "5", "f"}, "No retrieval program specified", sev_error, false},
      {{}, "No retrieval program specified", sev_error, false},
      {{"-x", "-r", r, "f"},
       "Attempted to start with bad syntax - aborted",
       sev_debug,
       true},
      {{"-r", r, "-p"}, "Attempted to start with bad syntax - aborted", sev_debug, true},
      {{"-rs", "-p", a, "-vr", r},
       "Attempted to start with bad syntax - aborted",
       sev_debug,
       true},
      {{"-m", "x", "-r", r, "f"}, "Unusable notice 'x'", sev_error, false},
      {{"-r", r, "f", "-m", "CFGCHANGE"},
       "Option '-m' given after the log files",
       sev_error,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    run_result result;
    const std::optional<syslog_message> found = refused_start(c.args, c.message, result);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->severity, c.severity);
    EXPECT_EQ(found->ident, "brantfetch");
    // at > 0 means the parser's own complaint comes before the usage line, and at + size equal to
    // the whole length means the usage line is the last thing written.
    if (c.usage) {
      // The option parser's complaint, then the usage line, and nothing else.
      const std::size_t at = result.stderr_text.find(usage_line);
      ASSERT_NE(at, std::string::npos) << result.stderr_text;
      EXPECT_EQ(at + std::string(usage_line).size(), result.stderr_text.size());
      EXPECT_GT(at, 0u);
    } else {
      EXPECT_EQ(result.stderr_text, "");
    }
    // Nothing was started and no PID file was made.
    EXPECT_EQ(count_text(log, "Sleeping"), 0u);
    // A nonzero access result with F_OK means the file does not exist, so neither PID path given
    // in any case was created.
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
  }
}

TEST_F(CommandLine, UsageLineIsExact) {
  // Only the tail of stderr is compared, because the option parser writes its complaint about -x
  // ahead of the usage line.
  const run_result result = run({"-x", "-r", retriever});
  EXPECT_EQ(result.status, 1);
  const std::string usage =
      "Syntax: brantwick [-s facility] [-p pidfile] [-u user] [-g group] [-t seconds] "
      "[-r retriever] [-m notice] [-T seconds] [-R seconds] [-w seconds] [-S statefile] "
      "[-M metricsfile] [-n] logfilename...\n";
  // Checking the size first keeps substr from throwing out_of_range when stderr is shorter than
  // the usage text.
  ASSERT_GE(result.stderr_text.size(), usage.size());
  EXPECT_EQ(result.stderr_text.substr(result.stderr_text.size() - usage.size()), usage);
}

TEST_F(CommandLine, AcceptedSettingsAreEachLogged) {
  const std::string state = dir.file("state");
  // Each repeated -u, -g and -t is accepted and logged again; the last -t, here 7, is the one the
  // daemon sleeps for.
  start({"-u", "42", "-g", "4242", "-t", "7", "-u", "0", "-g", "0", "-S", state});
  ASSERT_TRUE(wait_for(log, "Sleeping for", 30s));
  // The PID, the interval of 1, the retriever and the watched file come from the fixture's start;
  // the rest come from the arguments above.
  const char* expected[] = {
      "Will write PID to file '",  // then the path
      "Log checking interval set to 1",
      "Will use retrieval program '",
      "Will run with uid 42",
      "Will run with gid 4242",
      "Log checking interval set to 7",
      "Will run with uid 0",
      "Will run with gid 0",
      "Will keep state in '",
      "Will watch log file '",
      "Running with pid",
  };
  // at is never reset, so each expected prefix must be found at or after the previous one;
  // find(text) != 0 rejects any message that does not begin with that text.
  std::size_t at = 0;
  for (const char* text : expected) {
    while (at < log.messages.size() && log.messages[at].text.find(text) != 0) ++at;
    ASSERT_LT(at, log.messages.size()) << "missing or out of order: " << text;
    // Every setting message must be debug severity; the "Running with pid" line is left out of
    // that check.
    if (std::string(text).find("Running") != 0) {
      EXPECT_EQ(log.messages[at].severity, sev_debug) << text;
    }
  }
  EXPECT_EQ(with_text(log, "Will write PID")[0].text,
            "Will write PID to file '" + pidfile + "'");
  EXPECT_EQ(with_text(log, "Will use retrieval")[0].text,
            "Will use retrieval program '" + retriever + "'");
  EXPECT_EQ(with_text(log, "Will watch")[0].text,
            "Will watch log file '" + logfile + "'");
  EXPECT_EQ(with_text(log, "Will keep state")[0].text,
            "Will keep state in '" + state + "'");
  EXPECT_EQ(with_text(log, "Sleeping for")[0].text, "Sleeping for 7 seconds");
}

// A mistyped name once ran the daemon as root; now only a name the database
// knows or a plain decimal number of 32 bits passes.
TEST_F(CommandLine, UnknownUsersAndGroupsAreRefused) {
  // The last case relies on 4242 having no passwd entry, so that a numeric -u has no group of its
  // own to fall back on.
  ASSERT_EQ(getpwuid(4242), nullptr) << "the test needs uid 4242 unused";
  const struct {
    std::vector<std::string> args;
    std::string message;
    // A refusal replaces the acceptance message that option would otherwise log, so that message
    // must not appear at all.
    const char* not_logged;  // the message that the refusal takes the place of
  } cases[] = {
      {{"-u", "nobdy"}, "Unknown user 'nobdy'", "Will run with uid"},
      {{"-u", " 42abc"}, "Unknown user ' 42abc'", "Will run with uid"},
      {{"-u", "42abc"}, "Unknown user '42abc'", "Will run with uid"},
      {{"-u", "-1"}, "Unknown user '-1'", "Will run with uid"},
      {{"-u", "+7"}, "Unknown user '+7'", "Will run with uid"},
      {{"-u", "4294967296"}, "Unknown user '4294967296'", "Will run with uid"},
      {{"-u", ""}, "Unknown user ''", "Will run with uid"},
      {{"-g", "nogrup"}, "Unknown group 'nogrup'", "Will run with gid"},
      {{"-g", " 7"}, "Unknown group ' 7'", "Will run with gid"},
      {{"-g", "99999999999"}, "Unknown group '99999999999'", "Will run with gid"},
      // A number is taken as it is, but its group must then come from -g.
      {{"-u", "4242"}, "No group specified for uid 4242", "Will watch log file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Every case shares the same working prefix and the log file as its last argument, so only the
    // option under test can cause the refusal.
    std::vector<std::string> args{"-p", pidfile, "-r", retriever};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(logfile);
    run_result result;
    const std::optional<syslog_message> found = refused_start(args, c.message, result);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->severity, sev_error);
    EXPECT_EQ(count_text(log, c.not_logged), 0u);
    EXPECT_EQ(count_text(log, "Running with pid"), 0u) << "nothing is forked";
    EXPECT_EQ(count_text(log, "Sleeping"), 0u);
    EXPECT_EQ(daemon.pid, 0) << "no PID file may be written";
  }
}

// Taken as given: a known name, a number with or without a user of its own.
TEST_F(CommandLine, KnownNamesAndPlainNumbersAreTaken) {
  // Each -u and -g logs one line in argument order; the expected numbers take nobody and nogroup
  // to be 65534 on the test system.
  start({"-u", "nobody", "-g", "4242", "-u", "4242", "-g", "nogroup", "-u", "0", "-g",
         "0"});
  ASSERT_TRUE(wait_for(log, "Sleeping for", 30s));
  std::vector<std::string> identity;
  for (const auto& m : log.messages)
    if (m.text.rfind("Will run with", 0) == 0) identity.push_back(m.text);
  EXPECT_EQ(identity,
            (std::vector<std::string>{"Will run with uid 65534", "Will run with gid 4242",
                                      "Will run with uid 4242", "Will run with gid 65534",
                                      "Will run with uid 0", "Will run with gid 0"}));
}

// Facility names match regardless of case. The values follow the syslog.h encoding: local0 is 128,
// daemon is 24 (3 shifted left by three), and 192 is the mark facility.
TEST_F(CommandLine, FacilityChangesFromTheNextMessageOn) {
  ASSERT_EQ(
      run({"-s", "LOCAL0", "-t", "3", "-s", "Mark", "-r", retriever, "-s", "daemon"})
          .status,
      0);
  ASSERT_TRUE(wait_for(log, "Sleeping for", 30s));
  const auto switch0 = with_text(log, "Switching to syslog facility 'LOCAL0'");
  ASSERT_EQ(switch0.size(), 1u);
  // The switch message is still sent under the facility in force before it, so each new facility
  // takes effect from the next message on.
  EXPECT_EQ(switch0[0].facility, facility_local3);  // under the one in force before
  EXPECT_EQ(switch0[0].severity, sev_debug);
  EXPECT_EQ(with_text(log, "Log checking interval set to 3")[0].facility, 128);
  EXPECT_EQ(with_text(log, "Switching to syslog facility 'Mark'")[0].facility, 128);
  EXPECT_EQ(with_text(log, "Will use retrieval program")[0].facility, 192);
  EXPECT_EQ(with_text(log, "Switching to syslog facility 'daemon'")[0].facility, 192);
  EXPECT_EQ(with_text(log, "Sleeping for 3 seconds")[0].facility, 24);
  // start() was not used here, so the forked daemon's pid is taken from its own sleep message.
  daemon.pid = with_text(log, "Sleeping for")[0].pid;
}

TEST_F(CommandLine, IntervalIsPlainDigitsThatTheSleepMessageShows) {
  const struct {
    const char* arg;
    const char* logged;  // by the starter; none: refused
    const char* sleeping;
  } cases[] = {
      {"0", "Log checking interval set to 0", "Sleeping for 0 seconds"},
      {"2147483647", "Log checking interval set to 2147483647",
       "Sleeping for 2147483647 seconds"},
      {"10m", nullptr, "Unusable interval '10m'"},
      {"-1", nullptr, "Unusable interval '-1'"},
      {"2147483648", nullptr, "Unusable interval '2147483648'"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Each round gets its own PID file, so the daemons started by earlier rounds do not clash with
    // this one.
    const std::string own_pidfile =
        dir.file("interval" + std::to_string(++round) + ".pid");
    // A null logged field marks a refusal; in that case sleeping holds the refusal message.
    if (c.logged == nullptr) {
      run_result result;
      refused_start({"-p", own_pidfile, "-t", c.arg, "-r", retriever}, c.sleeping,
                    result);
      EXPECT_FALSE(std::filesystem::exists(own_pidfile));
      continue;
    }
    const run_result result = run({"-p", own_pidfile, "-t", c.arg, "-r", retriever});
    ASSERT_EQ(result.status, 0);
    process_guard stop(started_pid(own_pidfile));
    // Earlier daemons of this test may still be heard: only these two count.
    std::vector<std::string> said_by_parent, said_by_daemon;
    // Sleep messages from earlier rounds stay in the log, so the wait is for one more than are
    // already there.
    ASSERT_TRUE(wait_for(log, "Sleeping for", 30s, count_text(log, "Sleeping for") + 1));
    settle(log, 50ms);
    for (const auto& m : log.messages) {
      if (m.pid == result.pid) said_by_parent.push_back(m.text);
      if (m.pid == stop.pid) said_by_daemon.push_back(m.text);
    }
    // The parent logs the interval exactly once, and the first message the daemon sends is its
    // sleep line with that same number.
    EXPECT_EQ(std::count(said_by_parent.begin(), said_by_parent.end(), c.logged), 1);
    ASSERT_FALSE(said_by_daemon.empty());
    EXPECT_EQ(said_by_daemon[0], c.sleeping);
  }
}

TEST_F(CommandLine, OptionsAfterTheFilesAreRefusedBeforeAnyFileIsTaken) {
  const std::string second = dir.file("second.log");
  for (const auto& late : {std::string("-t"), std::string("-u")}) {
    SCOPED_TRACE(late);
    run_result result;
    // The retriever is given joined to -r. Both late options must be refused before any log file
    // is taken: no watch message and no PID file.
    refused_start({"-r" + retriever, "-p", pidfile, logfile, second, late, "0"},
                  "Option '" + late + "' given after the log files", result);
    EXPECT_EQ(count_text(log, "Will watch log file"), 0u);
    EXPECT_FALSE(std::filesystem::exists(pidfile));
  }
}

TEST_F(CommandLine, ThirtyTwoNoticesAreTakenAndAThirtyThirdRefused) {
  std::vector<std::string> args{"-p", pidfile, "-t", "1", "-r", retriever};
  for (int i = 1; i <= 32; ++i) args.insert(args.end(), {"-m", "N" + std::to_string(i)});
  // N7 is repeated, so 33 -m options give 32 distinct notices, exactly the limit; N33 is then the
  // 33rd distinct one.
  args.insert(args.end(), {"-m", "N7"});  // given again: kept once
  const std::vector<std::string> accepted_args = args;
  args.insert(args.end(), {"-m", "N33", logfile});
  run_result result;
  refused_start(args, "Too many notices ('N33')", result);
  // The 32 accepted notices are logged before the refusal of N33, so a refused start still shows
  // them.
  EXPECT_EQ(count_text(log, "Will react to notice"), 32u);
  EXPECT_FALSE(std::filesystem::exists(pidfile));

  log.messages.clear();
  // The same arguments without N33 must start, which shows the limit allows exactly 32 and that
  // the repeated N7 is logged once.
  std::vector<std::string> fine = accepted_args;
  fine.push_back(logfile);
  ASSERT_EQ(run(fine).status, 0);
  ASSERT_TRUE(wait_for(log, "Sleeping for 1 seconds", 30s));
  EXPECT_EQ(count_text(log, "Will react to notice"), 32u);
  EXPECT_EQ(count_text(log, "Will react to notice 'N7'"), 1u);
}

TEST_F(CommandLine, ArgumentStartingWithADashIsTheOptionsValue) {
  const std::string odd = dir.file("-odd.pid");
  // The working directory moves into dir so that the relative "-odd.pid" lands there. The argument
  // after -p is taken as its value even though it starts with a dash.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  ASSERT_EQ(run({"-p", "-odd.pid", "-r", retriever, "-t", "1"}).status, 0);
  ASSERT_TRUE(wait_for(log, "Running with pid", 30s));
  daemon.pid = started_pid(odd);
  EXPECT_EQ(count_text(log, "Will write PID to file '-odd.pid'"), 1u);
  // The working directory moves to / so that later tests do not run inside the temporary
  // directory.
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace brantwick::testing

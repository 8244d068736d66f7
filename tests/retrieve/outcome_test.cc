// How each retrieval ended, through the real program: the daemon reaps its
// retrievers, says what failed, and tries again what may pass, with its delay,
// its settle time and across a restart.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log_event.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct RetrievalOutcome : DaemonTest {
  // How the stub ends for `device`, one word a call (an exit status, or
  // "hang").
  void script(const std::string& device, const std::string& words) {
    write_file(dir.file("status." + device), words);
  }
  int calls_of(const std::string& device) { return devices_called(dir.path)[device]; }
  // Waits until `device` has been retrieved `count` times.
  bool called(const std::string& device, int count) {
    return wait_until([&] { return calls_of(device) >= count; }, 60s, 20ms);
  }
  // Everything the daemon would start before `marker` has started: a device
  // logged after the others is retrieved after every one still due.
  void settle_with(const std::string& marker) {
    append_file(logfile, change_line(marker));
    ASSERT_TRUE(called(marker, 1));
  }
  std::string message(const std::string& text) {
    EXPECT_TRUE(wait_for(log, text, 60s)) << text;
    const auto found = with_text(log, text);
    return found.empty() ? "" : found[0].text;
  }
  int severity_of(const std::string& text) {
    message(text);
    const auto found = with_text(log, text);
    return found.empty() ? -1 : found[0].severity;
  }
};

TEST_F(RetrievalOutcome, FailureThatMayPassIsRetriedOnceAndThenDone) {
  script("edge1", "75 0");
  write_file(logfile, change_line("edge1"));
  start({"-R", "1"});
  ASSERT_TRUE(called("edge1", 2));
  EXPECT_EQ(severity_of("Retrieval of 'edge1' ended with status 75: trying again in 1 "
                        "seconds"),
            sev_warning);
  EXPECT_EQ(severity_of("Retrying retrieval of 'edge1' (try 2)"), sev_info);
  settle_with("marker");
  EXPECT_EQ(calls_of("edge1"), 2);
  EXPECT_EQ(count_text(log, "ended with status"), 1u);
}

// How one retrieval ends, and what the daemon says and does about it.
struct ending {
  const char* name;
  const char* words;  // the stub's script for the device
  std::vector<std::string> options;
  const char* said;  // none: nothing is said of it
  int severity;
  int calls;  // retrievals of the device in all
};

class Endings : public RetrievalOutcome, public ::testing::WithParamInterface<ending> {};

TEST_P(Endings, AreToldAndRetriedAsTheyAsk) {
  const ending& e = GetParam();
  script("edge1", e.words);
  write_file(logfile, change_line("edge1"));
  start(e.options);
  ASSERT_TRUE(called("edge1", e.calls));
  if (e.said != nullptr) {
    EXPECT_EQ(severity_of(e.said), e.severity);
  }
  settle_with("marker");
  EXPECT_EQ(calls_of("edge1"), e.calls);
  if (e.said == nullptr) {
    message("reveals config change on 'marker'");
    EXPECT_EQ(count_text(log, "Retrieval of 'edge1'"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Retrievers, Endings,
    ::testing::Values(
        ending{"FailureForGoodIsAnErrorNotRetried",
               "2",
               {"-R", "1"},
               "Retrieval of 'edge1' ended with status 2",
               sev_error,
               1},
        ending{"DeadlineEndsItAndItIsRetried",
               "hang 0",
               {"-R", "1", "-T", "1"},
               "Retrieval of 'edge1' ended by signal 15: trying again in 1 seconds",
               sev_warning,
               2},
        ending{"RetriesOffSaysSo",
               "75",
               {"-R", "0"},
               "Retrieval of 'edge1' ended with status 75: not trying again",
               sev_warning,
               1},
        ending{"SuccessSaysNothing", "0", {"-R", "1"}, nullptr, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetrievalOutcome, RetrieverMissingForAWhileIsRetriedOnceItIsBack) {
  write_file(logfile, change_line("edge1"));
  start({"-R", "1"});
  ASSERT_TRUE(called("edge1", 1));
  // Removed, as a package upgrade does for a moment.
  const std::string away = retriever + ".away";
  ASSERT_EQ(rename(retriever.c_str(), away.c_str()), 0);
  append_file(logfile, change_line("edge2"));
  message("Retrieval of 'edge2' ended with status 75: trying again in");
  EXPECT_EQ(severity_of("Failed to execute '" + retriever + "'"), sev_critical);
  ASSERT_EQ(rename(away.c_str(), retriever.c_str()), 0);
  ASSERT_TRUE(called("edge2", 1));
}

TEST_F(RetrievalOutcome, NoticeDuringTheRetryWaitJoinsIt) {
  script("edge1", "75 0");
  write_file(logfile, change_line("edge1"));
  start({"-R", "2"});
  message("Retrieval of 'edge1' ended with status 75: trying again in");
  append_file(logfile, change_line("edge1") + change_line("edge1"));
  ASSERT_TRUE(called("edge1", 2));
  settle_with("marker");
  EXPECT_EQ(calls_of("edge1"), 2);
  message("reveals config change on 'marker'");
  EXPECT_EQ(count_text(log, "reveals config change on 'edge1'"), 1u);
  EXPECT_EQ(count_text(log, "Retrying retrieval of 'edge1' (try 2)"), 1u);
}

TEST_F(RetrievalOutcome, RetriesWaitingHoldNoPlace) {
  std::string lines;
  for (int i = 0; i < 64; ++i) {
    const std::string device = "busy" + std::to_string(i);
    script(device, "75 0");
    lines += change_line(device);
  }
  write_file(logfile, lines);
  start({"-R", "3600"});
  ASSERT_TRUE(wait_for(log, ": trying again in", 60s, 64));
  append_file(logfile, change_line("fresh"));
  ASSERT_TRUE(called("fresh", 1));
}

TEST_F(RetrievalOutcome, SettleDelayGivesOneRetrievalForSeveralNotices) {
  start({"-t", "0", "-w", "2"});
  ASSERT_TRUE(wait_passes(1));
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) append_file(logfile, change_line("edge1"));
  ASSERT_TRUE(called("edge1", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2s);
  settle_with("marker");
  EXPECT_EQ(calls_of("edge1"), 1);
}

TEST_F(RetrievalOutcome, RetryOutlivesARestart) {
  const std::string state = dir.file("state");
  script("edge1", "75 0");
  write_file(logfile, change_line("edge1"));
  start({"-R", "2", "-S", state});
  message("Retrieval of 'edge1' ended with status 75: trying again in");
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  ASSERT_EQ(wait_for_exit(daemon.pid, 60s), 0);
  daemon.pid = 0;
  EXPECT_NE(read_file(state).find("\nretry 0 1 "), std::string::npos) << read_file(state);

  start({"-R", "2", "-S", state});
  ASSERT_TRUE(called("edge1", 2));
  message("Retrying retrieval of 'edge1' (try 2)");
  EXPECT_EQ(count_text(log, "reveals config change on 'edge1'"), 1u);
}

// No zombie outlives the wait that notices its end.
TEST_F(RetrievalOutcome, EndedRetrieversAreReaped) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += change_line("dev" + std::to_string(i));
  write_file(logfile, lines);
  start({"-t", "3600"});
  ASSERT_EQ(retrievals(20).size(), 20u);
  EXPECT_TRUE(wait_until([&] { return children_of(daemon.pid).empty(); }, 60s));
}

}  // namespace
}  // namespace brantwick::testing

// Line layouts and notices through the real program: which device each layout
// names, the report of an unknown layout, the notices of -m, and a catch-all
// file that also holds the daemon's own messages.
#include <algorithm>
#include <set>

#include "common/log_event.h"
#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

struct Layouts : DaemonTest {
  // The devices retrieved once `count` calls are in and a pass more is over.
  std::multiset<std::string> retrieved_devices(std::size_t count) {
    const auto calls = retrievals(count);
    EXPECT_TRUE(wait_passes(1));
    std::multiset<std::string> devices;
    for (const auto& call : read_retrievals(dir.path))
      if (!call.args.empty()) devices.insert(call.args[0]);
    return devices;
  }
};

TEST_F(Layouts, EachLayoutNamesItsSender) {
  write_file(logfile,
             // rsyslog's stock file layout.
             "2026-12-13T03:00:00.123456+00:00 edge1 412: *Dec 13 03:00:00.123: "
             "%SYS-5-CONFIG_I: Configured from console by admin\n"
             // A user of edge2 who wrote a router's name into the message.
             "2026-12-13T03:00:01+00:00 edge2 alice: core-sw-9 %SYS-5-CONFIG_I: x\n"
             "<189>1 2026-12-13T03:00:02.1+00:00 edge3 - - - - %SYS-5-CONFIG_I: y\n"
             // No host: nothing to retrieve.
             "<189>1 2026-12-13T03:00:03Z - - - - - %SYS-5-CONFIG_I: z\n"
             // The same nil host carried into the other layouts.
             "2026-12-13T03:00:04+00:00 - %SYS-5-CONFIG_I: z\n" +
                 change_line("-") + change_line("edge4"));
  start();
  EXPECT_EQ(retrieved_devices(4),
            (std::multiset<std::string>{"edge1", "edge2", "edge3", "edge4"}));
  const auto calls = read_retrievals(dir.path);
  const auto edge3 = std::find_if(calls.begin(), calls.end(), [](const retrieval& r) {
    return r.args[0] == "edge3";
  });
  ASSERT_NE(edge3, calls.end());
  EXPECT_EQ(edge3->args[1], "- - - - %SYS-5-CONFIG_I: y\n");
  EXPECT_EQ(count_text(log, "layout brantwick does not know"), 0u);
}

TEST_F(Layouts, UnknownLayoutIsReportedOncePerFileBeforeItsRetrievals) {
  const std::string second = dir.file("second.log"), third = dir.file("third.log");
  const std::string odd = "2026-12-13 03:00:00 host ";
  write_file(logfile, odd + "dev1 %SYS-5-CONFIG_I\n" + odd + "dev2 %SYS-5-CONFIG_I\n");
  write_file(second, odd + "dev3 %SYS-5-CONFIG_I\n");
  // Names no device: nothing to say.
  write_file(third, "a b %SYS-5-CONFIG_I\n" + change_line("dev4"));
  start({second, third});
  EXPECT_EQ(retrieved_devices(4),
            (std::multiset<std::string>{"dev1", "dev2", "dev3", "dev4"}));
  append_file(logfile, odd + "dev5 %SYS-5-CONFIG_I\n");
  ASSERT_EQ(retrievals(5).size(), 5u);
  ASSERT_TRUE(wait_passes(1));

  const std::string text =
      "' has lines in a layout brantwick does not know; devices are taken from their "
      "fourth field";
  for (const auto& [file, count] : {std::pair{logfile, 1u}, {second, 1u}, {third, 0u}}) {
    SCOPED_TRACE(file);
    const auto said = with_text(log, "Logfile '" + file + text);
    ASSERT_EQ(said.size(), count);
    if (count == 0) continue;
    EXPECT_EQ(said[0].severity, sev_warning);
    // Said as the piece is read, before that file's retrievals begin.
    const auto first_reveal =
        std::find_if(log.messages.begin(), log.messages.end(), [&](const auto& m) {
          return m.text.find("Logfile '" + file + "' reveals") != std::string::npos;
        });
    const auto warning =
        std::find_if(log.messages.begin(), log.messages.end(),
                     [&](const auto& m) { return m.text == said[0].text; });
    EXPECT_LT(warning - log.messages.begin(), first_reveal - log.messages.begin());
  }
}

TEST_F(Layouts, NamedNoticesReplaceTheDefaultAndCountOncePerPiece) {
  write_file(logfile,
             device_line("j1", "mgd[7729]: UI_COMMIT_COMPLETED: commit complete") +
                 device_line("n1", "%VSHD-5-VSHD_SYSLOG_CONFIG_I: Configured from vty") +
                 device_line("a1", "Running configuration changed by admin") +
                 // The default notice is no longer one.
                 change_line("c1") +
                 device_line("j2", "UI_COMMIT_COMPLETED CFGCHANGE UI_COMMIT_COMPLETED"));
  start({"-m", "UI_COMMIT_COMPLETED", "-m", "%VSHD-5-VSHD_SYSLOG_CONFIG_I", "-m",
         "Running configuration changed", "-m", "UI_COMMIT_COMPLETED", "-m",
         "CFGCHANGE"});
  EXPECT_EQ(retrieved_devices(4), (std::multiset<std::string>{"j1", "n1", "a1", "j2"}));
  const auto said = with_text(log, "Will react to notice '");
  std::vector<std::string> texts;
  for (const auto& m : said) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Will react to notice 'UI_COMMIT_COMPLETED'",
                       "Will react to notice '%VSHD-5-VSHD_SYSLOG_CONFIG_I'",
                       "Will react to notice 'Running configuration changed'",
                       "Will react to notice 'CFGCHANGE'"}));
  for (const auto& m : said) EXPECT_EQ(m.severity, sev_debug);
}

// The log host writes everything, the daemon's own messages included, into the
// watched file: with notices that its own messages hold, they must not make it
// retrieve the log host, nor keep it busy.
TEST_F(Layouts, ItsOwnMessagesInACatchAllFileAreNoNotices) {
  write_file(logfile,
             device_line("r1", "mgd[7729]: UI_COMMIT_COMPLETED: commit complete"));
  start({"-m", "UI_COMMIT_COMPLETED", "-m", "config change"});
  ASSERT_EQ(retrievals(1).size(), 1u);
  ASSERT_TRUE(wait_passes(1));
  settle(log, 100ms);
  // As a log host would write them, in each layout.
  std::string own;
  for (const auto& m : log.messages) {
    const std::string tag = "brantfetch[" + std::to_string(m.pid) + "]: ";
    own += "Dec 13 03:00:00 loghost " + tag + m.text + "\n";
    own += "2026-12-13T03:00:00.5+00:00 loghost " + tag + m.text + "\n";
    own += "<158>1 2026-12-13T03:00:00.5+00:00 loghost brantfetch " +
           std::to_string(m.pid) + " - - " + m.text + "\n";
  }
  ASSERT_NE(own.find("Will react to notice 'UI_COMMIT_COMPLETED'"), std::string::npos);
  ASSERT_NE(own.find("reveals config change on 'r1'"), std::string::npos);
  append_file(logfile, own + device_line("r2", "mgd[1]: UI_COMMIT_COMPLETED: x"));
  ASSERT_EQ(retrievals(2).size(), 2u);
  ASSERT_TRUE(wait_passes(2));
  std::multiset<std::string> devices;
  for (const auto& call : read_retrievals(dir.path)) devices.insert(call.args[0]);
  EXPECT_EQ(devices, (std::multiset<std::string>{"r1", "r2"}));
}

}  // namespace
}  // namespace brantwick::testing

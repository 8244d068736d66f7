// One watched file's pass, run in-process on real files: what it retrieves and
// what it says, in order, across a rename with a followed predecessor, a copy
// and truncation, and a file that is missing.
#include "watch/file_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/daemon_fixture.h"
#include "support/private_log.h"

namespace brantwick::testing {
namespace {

// The messages a pass says about its files and the devices it starts.
bool about_files(std::string_view text) {
  for (const std::string_view mark :
       {"rotated", "truncated", "Reading the rest", "Done with", "reveals", "Unable to",
        "un-openable", "not a regular"})
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

struct FilePass : ::testing::Test {
  temp_dir dir;
  syslog_sink log{dir.file("dev")};
  std::string retriever = install_retriever_stub(dir.path);
  std::string logfile = dir.file("devices.log");
  std::string rotated = logfile + ".1";

  // Runs `steps` in a child that logs into the sink, with a watch list of the
  // one file; each step may change files and then run passes.
  template <typename Steps>
  void run_passes(Steps steps) {
    const int status = run_with_private_log(log, [&] {
      static piece_reader reader;
      watch_config config;
      config.retriever = retriever;
      config.watch_head.next = std::make_unique<watched_file>();
      watched_file& file = *config.watch_head.next;
      file.path = logfile;
      pending_changes pending;
      const auto pass = [&] { check_watched_file(config, file, reader, pending); };
      steps(file, pass);
      clear_pending(pending);
      return true;
    });
    if (status == 77) GTEST_SKIP() << "needs root for a private /dev";
    ASSERT_EQ(status, 0);
  }

  // What the passes said about the files, once `count` such messages arrived.
  std::vector<std::string> said(std::size_t count) {
    std::vector<std::string> out;
    wait_until(
        [&] {
          for (auto& m : log.drain()) log.messages.push_back(std::move(m));
          out.clear();
          for (const auto& m : log.messages)
            if (about_files(m.text)) out.push_back(m.text);
          return out.size() >= count;
        },
        60s);
    return out;
  }

  std::string reveals(const std::string& device) const {
    return "Logfile '" + logfile + "' reveals config change on '" + device + "'";
  }
};

TEST_F(FilePass, RenamedFileIsFinishedThenFollowedThenLetGo) {
  write_file(logfile, change_line("d1"));
  run_passes([&](watched_file& file, auto pass) {
    pass();
    rename(logfile.c_str(), rotated.c_str());
    write_file(logfile, change_line("d2"));
    // Its writer goes on appending to the renamed file until it reopens.
    append_file(rotated, change_line("d3"));
    pass();
    append_file(rotated, change_line("d4"));
    append_file(logfile, change_line("d5"));
    pass();
    // Quiet for long enough: let go.
    pass();
    file.followed[0].grown_at_ms -= 60'000;
    pass();
  });
  const std::vector<std::string> expected = {
      // A file never seen before is taken as a new one.
      "Log file '" + logfile + "' has rotated",
      reveals("d1"),
      "Log file '" + logfile + "' has rotated",
      "Reading the rest of rotated log file '" + rotated + "'",
      reveals("d3"),
      reveals("d2"),
      reveals("d4"),
      reveals("d5"),
      "Done with rotated log file '" + rotated + "'",
  };
  EXPECT_EQ(said(expected.size()), expected);
  EXPECT_EQ(wait_for_retrievals(dir.path, 5, 60s).size(), 5u);
}

TEST_F(FilePass, CopyLeftBeforeATruncationIsReadFirst) {
  write_file(logfile, change_line("d1"));
  run_passes([&](watched_file&, auto pass) {
    pass();
    append_file(logfile, change_line("d2"));
    write_file(rotated, read_file(logfile));
    truncate(logfile.c_str(), 0);
    append_file(logfile, change_line("d3"));
    pass();
  });
  const std::vector<std::string> expected = {
      "Log file '" + logfile + "' has rotated",
      reveals("d1"),
      "Log file '" + logfile + "' has been truncated",
      "Reading the rest of rotated log file '" + rotated + "'",
      reveals("d2"),
      reveals("d3"),
  };
  EXPECT_EQ(said(expected.size()), expected);
  EXPECT_EQ(wait_for_retrievals(dir.path, 3, 60s).size(), 3u);
}

TEST_F(FilePass, MissingFileIsToldOnceThenReadWhenItIsBack) {
  write_file(logfile, change_line("d1"));
  run_passes([&](watched_file&, auto pass) {
    pass();
    unlink(logfile.c_str());
    pass();
    pass();
    write_file(logfile, change_line("d2"));
    pass();
  });
  const std::vector<std::string> expected = {
      "Log file '" + logfile + "' has rotated",
      reveals("d1"),
      "Unable to stat file '" + logfile +
          "': No such file or directory (unnecessary config check-ins may result)",
      "Log file '" + logfile + "' is un-openable: No such file or directory",
      "Log file '" + logfile + "' has rotated",
      reveals("d2"),
  };
  EXPECT_EQ(said(expected.size()), expected);
  EXPECT_EQ(wait_for_retrievals(dir.path, 2, 60s).size(), 2u);
}

}  // namespace
}  // namespace brantwick::testing

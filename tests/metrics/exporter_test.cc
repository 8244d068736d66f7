// The metrics file as a collector reads it: written by the real program with
// the figures the test caused, found faultless by promtool, and served by
// prometheus-node-exporter's textfile collector over HTTP.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/log_event.h"
#include "support/daemon_fixture.h"
#include "support/http_get.h"

namespace brantwick::testing {
namespace {

struct Metrics : DaemonTest {
  std::string textfiles = dir.file("textfiles");
  std::string metrics = textfiles + "/brantwick.prom";

  Metrics() { mkdir(textfiles.c_str(), 0755); }

  bool shows(const std::string& text, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      if (text.find("\n" + line + "\n") == std::string::npos) return false;
    return true;
  }
};

// The samples of a run where edge1 fails once in a way that may pass and is
// then retrieved, edge2 fails for good, and edge3 is retrieved.
std::vector<std::string> expected_samples(std::size_t bytes) {
  return {
      "brantwick_notices_total 3",
      "brantwick_notices_dropped_total 0",
      "brantwick_retrievals_started_total 4",
      "brantwick_retrievals_ended_total{outcome=\"success\"} 2",
      "brantwick_retrievals_ended_total{outcome=\"retry\"} 1",
      "brantwick_retrievals_ended_total{outcome=\"failed\"} 1",
      "brantwick_retrievals_ended_total{outcome=\"given_up\"} 0",
      "brantwick_retrievals_deadline_total 0",
      "brantwick_bytes_read_total " + std::to_string(bytes),
      "brantwick_log_messages_lost_total 0",
      "brantwick_queued_devices 0",
      "brantwick_retries_waiting 0",
      "brantwick_running_retrievals 0",
      "brantwick_watched_files 1",
  };
}

TEST_F(Metrics, FileShowsWhatHappenedAndTheExporterServesIt) {
  write_file(dir.file("status.edge1"), "75 0");
  write_file(dir.file("status.edge2"), "2");
  const std::string lines =
      change_line("edge1") + change_line("edge2") + change_line("edge3");
  write_file(logfile, lines);
  start({"-R", "1", "-M", metrics});
  ASSERT_TRUE(wait_for(log, "Will write metrics to '" + metrics + "'", 30s));
  const std::vector<std::string> samples = expected_samples(lines.size());
  ASSERT_TRUE(
      wait_until([&] { return shows("\n" + read_file(metrics), samples); }, 60s, 50ms))
      << read_file(metrics);
  struct stat status {};
  ASSERT_EQ(stat(metrics.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  const std::string text = read_file(metrics);
  for (const char* gauge :
       {"brantwick_last_pass_timestamp_seconds 1",
        "brantwick_last_success_timestamp_seconds 1", "brantwick_start_time_seconds 1"})
    EXPECT_NE(text.find(std::string("\n") + gauge), std::string::npos) << gauge;

  // promtool finds nothing to say about it.
  const run_result checked = run_in_private_dev(
      log.dev, {"/bin/sh", "-c", "promtool check metrics < \"$1\" 1>&2", "sh", metrics});
  EXPECT_EQ(checked.status, 0) << checked.stderr_text;
  EXPECT_EQ(checked.stderr_text, "");

  // The exporter serves every figure as the file has it.
  const int port = free_tcp_port();
  process_guard exporter(
      spawn_in_private_dev(log.dev,
                           {"prometheus-node-exporter",
                            "--web.listen-address=127.0.0.1:" + std::to_string(port),
                            "--collector.disable-defaults", "--collector.textfile",
                            "--collector.textfile.directory=" + textfiles},
                           dir.file("exporter.err")));
  std::optional<std::string> scraped;
  ASSERT_TRUE(wait_until(
      [&] { return (scraped = http_get(port, "/metrics")).has_value(); }, 60s, 50ms))
      << read_file(dir.file("exporter.err"));
  EXPECT_TRUE(shows("\n" + *scraped, samples)) << *scraped;
  EXPECT_NE(scraped->find("# TYPE brantwick_retrievals_ended_total counter"),
            std::string::npos);
  EXPECT_NE(scraped->find("node_textfile_scrape_error 0"), std::string::npos) << *scraped;
}

TEST_F(Metrics, FileThatCannotBeWrittenIsAnErrorAndTheDaemonGoesOn) {
  const std::string nowhere = dir.file("missing/brantwick.prom");
  write_file(logfile, change_line("edge1"));
  start({"-M", nowhere});
  const std::string said =
      "Unable to write metrics file '" + nowhere + "': No such file or directory";
  ASSERT_TRUE(wait_for(log, said, 60s));
  EXPECT_EQ(with_text(log, said)[0].severity, sev_error);
  ASSERT_EQ(retrievals(1).size(), 1u);
  // Once the directory is there, the file follows.
  mkdir(dir.file("missing").c_str(), 0755);
  append_file(logfile, change_line("edge2"));
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(nowhere).find("brantwick_notices_total 2\n") !=
               std::string::npos;
      },
      60s, 50ms));
  EXPECT_EQ(count_text(log, "Unable to write metrics file"), 1u);
}

}  // namespace
}  // namespace brantwick::testing

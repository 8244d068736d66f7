// The metrics text and when its file is written: pure, no file but the one a
// write makes.
#include "metrics/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/file.h"
#include "support/temp_dir.h"

namespace brantwick {
namespace {

std::string text_of(const metrics_snapshot& s) {
  static char out[metrics_text_room];
  return std::string(out, metrics_text(s, out));
}

metrics_snapshot sample() {
  metrics_snapshot s;
  s.figures.notices = 12;
  s.figures.notices_dropped = 3;
  s.figures.retrievals_started = 9;
  s.figures.retrievals_ended[static_cast<int>(retrieval_outcome::success)] = 5;
  s.figures.retrievals_ended[static_cast<int>(retrieval_outcome::retry)] = 2;
  s.figures.retrievals_ended[static_cast<int>(retrieval_outcome::failed)] = 1;
  s.figures.retrievals_ended[static_cast<int>(retrieval_outcome::given_up)] = 0;
  s.figures.retrievals_deadline = 1;
  s.figures.bytes_read = 123456789012ULL;
  s.figures.start_wall_ms = 1'765'594'800'007;
  s.figures.last_pass_wall_ms = 1'765'594'860'250;
  s.figures.last_success_wall_ms = 0;
  s.log_messages_lost = 4;
  s.queued_devices = 7;
  s.retries_waiting = 2;
  s.running_retrievals = 1;
  s.watched_files = 10'000;
  return s;
}

TEST(MetricsText, EveryMetricHasItsHelpTypeAndValue) {
  const std::string text = text_of(sample());
  const struct {
    const char* name;
    const char* type;
    std::vector<std::string> samples;
  } cases[] = {
      {"brantwick_notices_total", "counter", {"brantwick_notices_total 12"}},
      {"brantwick_notices_dropped_total",
       "counter",
       {"brantwick_notices_dropped_total 3"}},
      {"brantwick_retrievals_started_total",
       "counter",
       {"brantwick_retrievals_started_total 9"}},
      {"brantwick_retrievals_ended_total",
       "counter",
       {"brantwick_retrievals_ended_total{outcome=\"success\"} 5",
        "brantwick_retrievals_ended_total{outcome=\"retry\"} 2",
        "brantwick_retrievals_ended_total{outcome=\"failed\"} 1",
        "brantwick_retrievals_ended_total{outcome=\"given_up\"} 0"}},
      {"brantwick_retrievals_deadline_total",
       "counter",
       {"brantwick_retrievals_deadline_total 1"}},
      {"brantwick_bytes_read_total",
       "counter",
       {"brantwick_bytes_read_total 123456789012"}},
      {"brantwick_log_messages_lost_total",
       "counter",
       {"brantwick_log_messages_lost_total 4"}},
      {"brantwick_queued_devices", "gauge", {"brantwick_queued_devices 7"}},
      {"brantwick_retries_waiting", "gauge", {"brantwick_retries_waiting 2"}},
      {"brantwick_running_retrievals", "gauge", {"brantwick_running_retrievals 1"}},
      {"brantwick_watched_files", "gauge", {"brantwick_watched_files 10000"}},
      {"brantwick_last_pass_timestamp_seconds",
       "gauge",
       {"brantwick_last_pass_timestamp_seconds 1765594860.250"}},
      {"brantwick_last_success_timestamp_seconds",
       "gauge",
       {"brantwick_last_success_timestamp_seconds 0.000"}},
      {"brantwick_start_time_seconds",
       "gauge",
       {"brantwick_start_time_seconds 1765594800.007"}},
  };
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HELP, then TYPE, then the samples, in one run.
    std::size_t at = 0;
    while (at < all.size() &&
           all[at].rfind(std::string("# HELP ") + c.name + " ", 0) != 0)
      ++at;
    ASSERT_LT(at + 1 + c.samples.size(), all.size() + 1);
    EXPECT_EQ(all[at + 1], std::string("# TYPE ") + c.name + " " + c.type);
    for (std::size_t i = 0; i < c.samples.size(); ++i)
      EXPECT_EQ(all[at + 2 + i], c.samples[i]);
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(all.size(), 14u * 3 + 3) << "one sample each, four for the outcomes";
}

TEST(MetricsText, HelpAndLabelTextIsEscaped) {
  const struct {
    std::string text;
    bool label;
    std::string escaped;
  } cases[] = {
      {"plain text.", false, "plain text."},    {"back\\slash", false, "back\\\\slash"},
      {"two\nlines", false, "two\\nlines"},     {"a \"quote\"", false, "a \"quote\""},
      {"a \"quote\"", true, "a \\\"quote\\\""}, {"\\\n\"", true, "\\\\\\n\\\""},
  };
  for (const auto& c : cases) {
    std::string out(2 * c.text.size(), '\0');
    out.resize(escape_metric_text(c.text, c.label, out.data()));
    EXPECT_EQ(out, c.escaped) << c.text;
  }
}

TEST(MetricsFile, WrittenAfterAChangeAtMostEveryFiveSeconds) {
  const std::int64_t now = 1'000'000;
  const struct {
    const char* name;
    metrics_keeper keeper;
    std::uint64_t fingerprint;
    std::int64_t due;
  } cases[] = {
      {"FirstIsAtOnce", {}, 1, now},
      {"UnchangedIsNever", {7, true, now - 10, 0}, 7, INT64_MAX},
      {"ChangedSoonAfterAWriteWaits", {7, true, now - 1000, 0}, 8, now + 4000},
      {"ChangedLongAfterIsAtOnce", {7, true, now - 9000, 0}, 8, now},
      {"FailedIsTriedAgainAfterTheGap",
       {0, false, now - 2000, now - 2000},
       1,
       now + 3000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metrics_write_due(c.keeper, c.fingerprint, now), c.due) << c.name;
  metrics_snapshot a = sample();
  metrics_snapshot b = a;
  EXPECT_EQ(metrics_fingerprint(a), metrics_fingerprint(b));
  b.figures.retrievals_ended[3] = 1;
  EXPECT_NE(metrics_fingerprint(a), metrics_fingerprint(b));
  b = a;
  b.watched_files = 9'999;
  EXPECT_NE(metrics_fingerprint(a), metrics_fingerprint(b));
}

TEST(MetricsFile, ReplacesTheFileWholeReadableByAll) {
  testing::temp_dir dir;
  const std::string path = dir.file("brantwick.prom");
  ASSERT_TRUE(write_metrics_file(path.c_str(), "a 1\n", 4));
  ASSERT_TRUE(write_metrics_file(path.c_str(), "b 2\n", 4));
  EXPECT_EQ(testing::read_file(path), "b 2\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // Nothing of the temporary files is left.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    entries += e.exists();
  EXPECT_EQ(entries, 1);
  // A directory that is not there: the failure says why.
  const std::string missing = dir.file("none/brantwick.prom");
  errno = 0;
  EXPECT_FALSE(write_metrics_file(missing.c_str(), "a 1\n", 4));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace brantwick

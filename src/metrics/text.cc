/*
 * Renders a metrics snapshot as Prometheus text into a fixed buffer of metrics_text_room bytes.
 * text_writer appends and silently truncates once the buffer is full; head emits the HELP and TYPE
 * lines, and sample or seconds emit one value line. metrics_text writes every metric in a fixed
 * order, with the per-outcome retrieval counts as one labelled family. No terminating NUL is
 * written; callers use the returned length.
 */
#include "metrics/text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace brantwick {

namespace {

// `out` must hold metrics_text_room bytes; `used` never exceeds that.
struct text_writer {
  char* out;
  std::size_t used = 0;

  void add(std::string_view text) noexcept {
    const std::size_t room = metrics_text_room - used;
    // Once room reaches 0, later text is dropped rather than overrunning the buffer.
    const std::size_t size = text.size() < room ? text.size() : room;
    std::memcpy(out + used, text.data(), size);
    used += size;
  }
  void head(const char* name, const char* type, const char* help) noexcept {
    // Escaping at most doubles the length, so a help text must stay under 256 characters to fit.
    char escaped[512];
    const std::size_t size = escape_metric_text(help, false, escaped);
    add("# HELP ");
    add(name);
    add(" ");
    add(std::string_view(escaped, size));
    add("\n# TYPE ");
    add(name);
    add(" ");
    add(type);
    add("\n");
  }
  void sample(const char* name, std::uint64_t value) noexcept {
    char line[160];
    const int size = std::snprintf(line, sizeof line, "%s %" PRIu64 "\n", name, value);
    // A negative result from snprintf means an encoding error, and that line is skipped.
    if (size > 0) add(std::string_view(line, static_cast<std::size_t>(size)));
  }
  // Seconds since the epoch, to the millisecond.
  void seconds(const char* name, std::int64_t ms) noexcept {
    // Clamping keeps the remainder non-negative, so 12345 ms prints as "12.345" and 5 ms as
    // "0.005".
    if (ms < 0) ms = 0;
    char line[160];
    const int size = std::snprintf(line, sizeof line, "%s %" PRId64 ".%03d\n", name,
                                   ms / 1000, static_cast<int>(ms % 1000));
    if (size > 0) add(std::string_view(line, static_cast<std::size_t>(size)));
  }
  void counter(const char* name, const char* help, std::uint64_t value) noexcept {
    head(name, "counter", help);
    sample(name, value);
  }
  void gauge(const char* name, const char* help, std::uint64_t value) noexcept {
    head(name, "gauge", help);
    sample(name, value);
  }
};

// Indexed the same way as retrievals_ended, since the loop below uses one index for both.
constexpr const char* outcome_names[retrieval_outcomes] = {"success", "retry", "failed",
                                                           "given_up"};

}  // namespace

// `out` must have room for twice text.size(); nothing is terminated.
std::size_t escape_metric_text(std::string_view text, bool label, char* out) noexcept {
  std::size_t size = 0;
  for (const char c : text) {
    if (c == '\\' || (label && c == '"')) {
      out[size++] = '\\';
      out[size++] = c;
    } else if (c == '\n') {
      out[size++] = '\\';
      out[size++] = 'n';
    } else {
      out[size++] = c;
    }
  }
  return size;
}

std::size_t metrics_text(const metrics_snapshot& snapshot,
                         char (&out)[metrics_text_room]) noexcept {
  const daemon_figures& f = snapshot.figures;
  text_writer w{out};
  w.counter("brantwick_notices_total",
            "Pieces of lines that held a notice and named a device.", f.notices);
  w.counter("brantwick_notices_dropped_total",
            "Notices of new devices dropped because the queue was full.",
            f.notices_dropped);
  w.counter("brantwick_retrievals_started_total", "Retrievers started.",
            f.retrievals_started);
  const char* ended = "brantwick_retrievals_ended_total";
  // One HELP and TYPE header for the family, then one sample per outcome, such as
  // brantwick_retrievals_ended_total{outcome="success"} 3.
  w.head(ended, "counter", "Retrievals ended, by outcome.");
  for (int i = 0; i < retrieval_outcomes; ++i) {
    char name[96];
    char value[32];
    // value[32] holds an escaped outcome name of up to 16 characters.
    const std::size_t size = escape_metric_text(outcome_names[i], true, value);
    std::snprintf(name, sizeof name, "%s{outcome=\"%.*s\"}", ended,
                  static_cast<int>(size), value);
    w.sample(name, f.retrievals_ended[i]);
  }
  w.counter("brantwick_retrievals_deadline_total",
            "Retrievals ended for running past the deadline.", f.retrievals_deadline);
  w.counter("brantwick_bytes_read_total", "Bytes read from the watched files.",
            f.bytes_read);
  w.counter("brantwick_log_messages_lost_total",
            "Messages that could not be sent to the system log.",
            snapshot.log_messages_lost);
  w.gauge("brantwick_queued_devices",
          "Devices waiting, those waiting for a retry among them.",
          snapshot.queued_devices);
  w.gauge("brantwick_retries_waiting", "Devices waiting for a retry.",
          snapshot.retries_waiting);
  w.gauge("brantwick_running_retrievals", "Retrievers running.",
          snapshot.running_retrievals);
  w.gauge("brantwick_watched_files", "Files watched.", snapshot.watched_files);
  // Timestamps use head and seconds rather than gauge so that the value keeps its millisecond
  // fraction.
  w.head("brantwick_last_pass_timestamp_seconds", "gauge",
         "When the last check ended, in seconds since the epoch.");
  w.seconds("brantwick_last_pass_timestamp_seconds", f.last_pass_wall_ms);
  w.head(
      "brantwick_last_success_timestamp_seconds", "gauge",
      "When a retrieval last succeeded, in seconds since the epoch; 0 before the first.");
  w.seconds("brantwick_last_success_timestamp_seconds", f.last_success_wall_ms);
  w.head("brantwick_start_time_seconds", "gauge",
         "When the daemon started, in seconds since the epoch.");
  w.seconds("brantwick_start_time_seconds", f.start_wall_ms);
  return w.used;
}

}  // namespace brantwick

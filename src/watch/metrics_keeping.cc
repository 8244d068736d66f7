#include "watch/metrics_keeping.h"

#include "common/log_event.h"
#include "common/log_sender.h"
#include "common/monotonic_clock.h"

namespace brantwick {

metrics_snapshot take_metrics(const watch_config& config,
                              const pending_changes& pending) noexcept {
  metrics_snapshot s;
  s.figures = pending.figures;
  s.log_messages_lost = lost_log_messages();
  s.queued_devices = pending.queued;
  s.retries_waiting = pending.retries.count;
  s.running_retrievals = pending.running.count;
  for (const watched_file* f = config.watch_head.next.get(); f; f = f->next.get())
    ++s.watched_files;
  return s;
}

std::int64_t keep_metrics(const watch_config& config, const pending_changes& pending,
                          metrics_keeper& keeper, bool stopping) noexcept {
  if (!config.metricsfile) return INT64_MAX;
  const metrics_snapshot snapshot = take_metrics(config, pending);
  const std::uint64_t fingerprint = metrics_fingerprint(snapshot);
  const std::int64_t now = monotonic_ms();
  const std::int64_t due = metrics_write_due(keeper, fingerprint, now);
  if (due > now && !(stopping && due != INT64_MAX)) return due;
  keeper.attempted_at_ms = now;
  static char text[metrics_text_room];
  const std::size_t size = metrics_text(snapshot, text);
  const char* path = config.metricsfile->c_str();
  if (write_metrics_file(path, text, size)) {
    keeper.written = fingerprint;
    keeper.any_written = true;
    keeper.failed_at_ms = 0;
    return INT64_MAX;
  }
  if (report_due(keeper.failed_at_ms, now))
    log_event(config, sev_error, "Unable to write metrics file '%s': %m", path);
  return now + metrics_write_gap_ms;
}

}  // namespace brantwick

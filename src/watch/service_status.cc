#include "watch/service_status.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "common/service_notify.h"

namespace brantwick {

std::int64_t status_due_at(const service_status& status, unsigned queued,
                           unsigned running, bool pass_ended) noexcept {
  if (!status.told) return 0;
  if (!pass_ended && status.queued == queued && status.running == running)
    return INT64_MAX;
  return status.told_at_ms + status_spacing_ms;
}

void tell_service(const watch_config& config, service_status& status,
                  const char* text) noexcept {
  const int failure = notify_service(text);
  if (failure == 0) {
    status.warned_at_ms = 0;
    return;
  }
  // A full queue is a manager busy or frozen, not gone: the next status says
  // what this one would have.
  if (failure == EAGAIN || !report_due(status.warned_at_ms, monotonic_ms())) return;
  errno = failure;
  log_event(config, sev_warning, "Unable to notify the service manager: %m");
}

std::int64_t follow_status(const watch_config& config, service_status& status,
                           const pending_changes& pending, bool pass_ended) noexcept {
  if (!notifying()) return INT64_MAX;
  const auto queued = static_cast<unsigned>(pending.queued);
  const auto running = static_cast<unsigned>(pending.running.count);
  const std::int64_t now = monotonic_ms();
  const std::int64_t due = status_due_at(status, queued, running, pass_ended);
  if (due > now) return due;
  status.told = true;
  status.told_at_ms = now;
  status.queued = queued;
  status.running = running;
  char text[96];
  std::snprintf(text, sizeof text, "STATUS=Sleeping: %u queued, %u running", queued,
                running);
  tell_service(config, status, text);
  return INT64_MAX;
}

}  // namespace brantwick

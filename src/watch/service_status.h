// What the service manager is told of the daemon, and when: its status line
// follows the queue within a second, also while the daemon waits, and a
// manager that cannot be reached is named at most once a minute.
#pragma once

#include <cstdint>

#include "common/watch_config.h"
#include "retrieve/queue.h"

namespace brantwick {

struct service_status {
  bool told = false;            // a status has been sent, or dropped
  std::int64_t told_at_ms = 0;  // monotonic time of that
  unsigned queued = 0;          // what it said
  unsigned running = 0;
  std::int64_t warned_at_ms = 0;  // the last "Unable to notify" (0: none lasting)
};

// At most one status a second: the manager need not hear of every retrieval.
inline constexpr std::int64_t status_spacing_ms = 1000;

// When the status of `queued` and `running` is to be told, as a monotonic time:
// at once when none was told yet; after a pass, a second after the last (as a
// pass may have changed what no count shows); amid a wait, a second after the
// last if the counts changed since, and never if not (INT64_MAX).
std::int64_t status_due_at(const service_status& status, unsigned queued,
                           unsigned running, bool pass_ended) noexcept;

// Sends `text` ("READY=1", "STOPPING=1", ...) without waiting; a manager that
// cannot be reached is warned of, at most once a minute while it lasts. A
// datagram the manager's full queue refuses is dropped unsaid.
void tell_service(const watch_config& config, service_status& status,
                  const char* text) noexcept;

// Tells "STATUS=Sleeping: ..." if it is due now; gives when it is due next
// (INT64_MAX: not until something changes), for the wait to wake for it.
std::int64_t follow_status(const watch_config& config, service_status& status,
                           const pending_changes& pending, bool pass_ended) noexcept;

}  // namespace brantwick

// The wait between two passes, during which ended retrievals make room for
// queued ones. With an interval of 0 it lasts until a watched file changes.
#pragma once

#include "common/watch_config.h"
#include "metrics/file.h"
#include "retrieve/queue.h"
#include "state/file.h"
#include "watch/change_watch.h"
#include "watch/service_status.h"

namespace brantwick {

// Returns when the next pass is due: after `config.interval` seconds, or with
// an interval of 0 as soon as a watched file or its directory changes and at
// the latest after a second. Starts queued retrievals as places free. The
// watches are the daemon's one instance `watch`, which notes what they name;
// at other intervals it is not used. A state or metrics write that falls due
// within the wait is made then, and so is the service manager's status when
// retrievals end or start.
void wait_for_next_pass(const watch_config& config, pending_changes& pending,
                        change_watch& watch, state_keeper& state, metrics_keeper& metrics,
                        service_status& status) noexcept;

}  // namespace brantwick

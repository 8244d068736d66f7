// The check-and-sleep loop: follows each watched file across rotation and
// truncation, reads what was appended, and starts the retrievals it calls for.
#pragma once

#include "common/unique_fd.h"
#include "common/watch_config.h"

namespace brantwick {

// Never returns. Reads the state file (if any), then tells that the daemon is
// ready: a byte through `ready` (closed then; none under a service manager) and
// "READY=1" to the manager. Ends the process with status 1 only if its signals
// cannot be set up, and with status 0 on SIGTERM or SIGINT, after ending its
// retrievals, writing its state and removing `pidfile` (may be null) if it
// still names this process. `pid_lock` (the open PID file, whose lock tells
// that this daemon runs) is held to the end.
[[noreturn]] void run_watch_loop(watch_config& config, const char* pidfile,
                                 unique_fd pid_lock, unique_fd ready) noexcept;

}  // namespace brantwick

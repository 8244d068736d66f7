// Turning the accepted settings into a running daemon.
#pragma once

#include <optional>
#include <string>

#include "common/watch_config.h"

namespace brantwick {

// Takes the PID file (if given) and its lock: a second instance is refused
// here. Then, unless `config.foreground`, forks once: the child detaches and
// becomes the daemon; the starter writes the child's pid and waits until the
// daemon has taken its identity, found the retriever executable and read its
// state, and is about to begin its first pass. The daemon (the process itself
// under `config.foreground`) runs the watch loop, never to return. Returns the
// exit status of a process that is to end: 0 for a starter whose daemon is
// ready, 1 for a refused start or a daemon that failed before it was ready.
int start_daemon(watch_config& config, std::optional<std::string> pidfile) noexcept;

}  // namespace brantwick

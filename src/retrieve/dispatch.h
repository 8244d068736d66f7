// Starting the retrievals of the queued devices, at most max_retrievals at
// once and one per device at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/unique_fd.h"
#include "common/watch_config.h"
#include "retrieve/queue.h"

namespace brantwick {

// Frees the places of the retrievals that have ended, ends those past their
// deadline, and starts what the free places allow.
void dispatch_retrievals(const watch_config& config, pending_changes& pending) noexcept;

// Starts queued retrievals, in queue order, while places are free and forks
// work. Each start is announced, forked and its child's pid logged.
void start_queued(const watch_config& config, pending_changes& pending) noexcept;

// Frees the places of the retrievals that have ended, reaping each and taking
// its outcome: counted, a failure logged, one that may pass tried again later
// (config.retry_delay). True if any was freed.
bool note_ended(const watch_config& config, pending_changes& pending) noexcept;

// When the next queued device becomes due to start (its settle delay or its
// retry), monotonic ms; INT64_MAX when none waits for a time.
std::int64_t next_start_ms(const pending_changes& pending) noexcept;

// Ends the process group of each retrieval past `config.deadline`: SIGTERM,
// then SIGKILL kill_grace_ms later, each only while its own process still
// runs. Gives when the next such step falls due (monotonic ms), or INT64_MAX.
std::int64_t enforce_deadlines(const watch_config& config,
                               pending_changes& pending) noexcept;

// Logs how many retrievals wait and run, the messages lost, and each running
// retrieval with its process and age.
void report_status(const watch_config& config, const pending_changes& pending) noexcept;

// At a stop, the running retrievals get SIGTERM and, those still running after
// stop_grace_ms, SIGKILL, each to its process and the group it was started in:
// none runs on beside the next instance. One that cannot be signalled, or still
// runs after that, is let go. Their ends are no outcome: they stay as the state
// kept them.
inline constexpr std::int64_t stop_grace_ms = 5000;
void end_all_retrievals(const watch_config& config, pending_changes& pending) noexcept;

// A new pass tries forks again.
void begin_pass(pending_changes& pending) noexcept;

// The queued entry that starts next, with the entry before it.
struct queued_at {
  change_notice* before;
  change_notice* entry;
};

// The first queued entry whose device is not being retrieved; none while every
// place is taken.
std::optional<queued_at> next_to_start(pending_changes& pending) noexcept;

// Moves the entry at `at` out of the queue into a place of its own, held until
// `pidfd` becomes readable (or, without one, until child `pid` is gone).
void mark_started(pending_changes& pending, queued_at at, unique_fd pidfd,
                  pid_t pid) noexcept;

}  // namespace brantwick

// Devices waiting for their retrieval, with an index of their names, and the
// retrievals running.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/figures.h"
#include "common/watch_config.h"
#include "retrieve/device_index.h"
#include "retrieve/known.h"
#include "retrieve/notice.h"
#include "retrieve/pass_devices.h"
#include "retrieve/retry_wait.h"
#include "retrieve/running.h"

namespace brantwick {

// The queue, in order of first appearance, with an index of its device texts so
// that a marked line costs the same however many devices are queued. A device
// is queued at most once; it may be queued while a retrieval of it runs, and
// then starts only after that one has ended. Survives the passes.

struct pending_changes {
  change_notice head;  // sentinel: only its next is used
  change_notice* tail = &head;
  // The known devices come first in the queue, each group in its order of
  // arrival: this is the last known entry, or the sentinel.
  change_notice* known_tail = &head;
  known_devices known;
  // Devices whose retry is not due yet: they keep their place in the queue
  // (counted in `queued`, found by the index) and join its end when due.
  retry_wait retries;
  std::size_t queued = 0;  // entries in the queue, waiting retries among them
  unsigned dropped = 0;    // notices dropped in this pass for want of room
  device_index devices;
  // False once the index could not grow: look-ups then walk the list. Set
  // again when the queue is empty.
  bool index_complete = true;
  running_retrievals running;
  // Devices named in the current pass, by any watched file.
  pass_devices in_pass;
  // Counts what a kept state would show changed: devices queued and
  // retrievals ended.
  std::uint64_t changes = 0;
  // After a failed fork none is tried until the next pass
  // begins, but for one try per retrieval that ended since (its process is
  // free again). A failure that lasts is reported at most once a minute: when
  // it was last (monotonic ms), 0 once a fork works.
  bool forks_held = false;
  std::size_t fork_tries = 0;
  std::int64_t fork_failed_at_ms = 0;
  daemon_figures figures;
};

// Appends `device` with its `detail`, found by reading `file`, unless it is
// queued already. Beyond max_queued a device is dropped and counted, but for a
// known device, for which the newest device that is not known makes room.
// False when no entry could be made for it (its failure logged).
// `hash` is hash_text of `device`.
bool queue_device(const watch_config& config, pending_changes& pending,
                  const watched_file& file, std::string_view device, std::uint64_t hash,
                  std::string_view detail) noexcept;

// The queued entry of `device` (of hash `hash`), waiting for its retry or not;
// null when it is not queued.
change_notice* find_queued(pending_changes& pending, std::string_view device,
                           std::uint64_t hash) noexcept;

// Keeps `entry` (a device that is not queued, its due_ms set) waiting for its
// retry; false, leaving it with the caller, when there is no room to wait.
bool wait_for_retry(pending_changes& pending,
                    std::unique_ptr<change_notice>& entry) noexcept;

// Moves the retries due by `now_ms` to the end of the queue, earliest first.
void release_due_retries(pending_changes& pending, std::int64_t now_ms) noexcept;

// Whether `device` (of hash `hash`) is queued.
bool is_pending(const pending_changes& pending, std::string_view device,
                std::uint64_t hash) noexcept;

// Puts `entry`, whose device and hash are set and whose device is not queued,
// at the end of its group in the queue (the known devices first) and into its
// index.
void append_notice(pending_changes& pending,
                   std::unique_ptr<change_notice> entry) noexcept;

// Takes `entry`, which follows `before`, out of the queue and its index, and
// gives it to the caller.
std::unique_ptr<change_notice> unlink_notice(pending_changes& pending,
                                             change_notice& before,
                                             change_notice& entry) noexcept;

// Empties the queue, the waiting retries too, one entry at a time (no deep recursion) and
// clears the index, which keeps its room. The running retrievals stay.
void clear_pending(pending_changes& pending) noexcept;

}  // namespace brantwick

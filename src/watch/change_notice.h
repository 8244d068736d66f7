// Devices waiting for their retrieval, the retrievals running, and the
// analysis of a configuration-change line that adds to the queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/watch_config.h"
#include "watch/device_index.h"
#include "watch/line_layout.h"
#include "watch/running_retrievals.h"

namespace brantwick {

// The notice that marks a change unless others are named.
inline constexpr std::string_view change_marker = default_notice;

// One queued device. Lives from the reading of its line until its retriever
// is started, in that pass or a later one.
struct change_notice {
  std::optional<std::string> device;  // always set once the entry is queued
  std::optional<std::string> detail;  // none if its copy failed
  std::unique_ptr<change_notice> next;
  const watched_file* file = nullptr;  // whose reading found it; none once forgotten
  std::uint64_t hash = 0;              // hash_text of the device
};

// The queue, in order of first appearance, with an index of its device texts so
// that a marked line costs the same however many devices are queued. A device
// is queued at most once; it may be queued while a retrieval of it runs, and
// then starts only after that one has ended. Survives the passes.
// Devices that may wait at once: any sender can name new ones, and each costs
// memory. A notice of a new device beyond them is dropped and counted.
inline constexpr std::size_t max_queued = 100'000;

struct pending_changes {
  change_notice head;  // sentinel: only its next is used
  change_notice* tail = &head;
  std::size_t queued = 0;  // entries in the queue
  unsigned dropped = 0;    // notices dropped in this pass for want of room
  device_index devices;
  // False once the index could not grow: look-ups then walk the list. Set
  // again when the queue is empty.
  bool index_complete = true;
  running_retrievals running;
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
};

struct split_line {
  char* device;        // inside the line, NUL-terminated by the split
  const char* detail;  // inside the line, up to its terminator
  line_layout layout;
  // Names no device: the host field of an RFC 5424 line is nil ("-").
  bool no_host;
};

// Cuts a NUL-terminated marked piece in place into the field that names the
// device in its layout (line_layout.h) and the rest; none when the piece ends
// before that field begins.
std::optional<split_line> split_change_line(char* line) noexcept;

// Whether a split line is one of brantwick's own messages, which a log host may
// write into the watched file: it names the notices it reacts to, and says
// which devices revealed a change.
bool is_own_message(const split_line& split) noexcept;

// Splits the line and appends its device unless it is queued already. A line
// of a layout brantwick does not know is reported once for `file`.
void note_change_line(const watch_config& config, pending_changes& pending,
                      watched_file& file, char* line) noexcept;

// Whether `device` (of hash `hash`) is queued.
bool is_pending(const pending_changes& pending, std::string_view device,
                std::uint64_t hash) noexcept;

// Puts `entry`, whose device and hash are set and whose device is not queued,
// at the end of the queue and into its index.
void append_notice(pending_changes& pending, std::unique_ptr<change_notice> entry) noexcept;

// Takes `entry`, which follows `before`, out of the queue and its index, and
// gives it to the caller.
std::unique_ptr<change_notice> unlink_notice(pending_changes& pending,
                                             change_notice& before,
                                             change_notice& entry) noexcept;

// Empties the queue one entry at a time (no deep recursion) and clears the
// index, which keeps its room. The running retrievals stay.
void clear_pending(pending_changes& pending) noexcept;

}  // namespace brantwick

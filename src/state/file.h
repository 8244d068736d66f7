// The state kept across restarts, in the text of state_format.h: read once
// before the first pass, written whole beside its old self and renamed over it.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/watch_config.h"
#include "retrieve/queue.h"
#include "state/format.h"

namespace brantwick {

// Room for a directory's path.
inline constexpr std::size_t directory_room = PATH_MAX;

// The directory that holds `path` into `out`: what precedes its last slash,
// "/" or "."; false when it does not fit.
bool directory_name(std::string_view path, char (&out)[directory_room]) noexcept;

// A state file larger than this is not one the daemon wrote.
inline constexpr off_t max_state_size = off_t{512} * 1024 * 1024;

enum class state_read { absent, restored, unreadable, damaged };

// Reads `config.statefile` into the watched files named on the command line
// and into the empty queue `pending`, with the hash key the tail hashes were
// made under. Only a whole file is taken; otherwise nothing is changed.
// Unreadable: errno says why.
state_read read_state(watch_config& config, pending_changes& pending) noexcept;

// Removes the temporary files beside `config.statefile` that a write cut short
// by a crash left: the next write makes its own.
void remove_stale_temporaries(const watch_config& config) noexcept;

// Writes the state: a temporary file beside `config.statefile`, mode 0600,
// synced, renamed over it and the directory synced. The running retrievals
// are kept as queued, before the queue. False with errno set on failure; the
// old file then stays.
// `size`, when given, gets the size of the file written.
bool write_state(const watch_config& config, const pending_changes& pending,
                 std::uint64_t* size = nullptr) noexcept;

// The state is written after what changed it, but at most once per
// state_write_gap_ms: a crash loses that much progress, which is read again.
inline constexpr std::int64_t state_write_gap_ms = 5000;
// A large state (a full queue, a million known devices) costs its size at
// every write: it is written at most this often, and at a stop.
inline constexpr std::uint64_t large_state_size = std::uint64_t{1024} * 1024;
inline constexpr std::int64_t large_state_gap_ms = 60'000;

struct state_keeper {
  std::uint64_t written = 0;         // fingerprint of what was last written
  bool any_written = false;          // or read at the start
  std::int64_t attempted_at_ms = 0;  // the last write, or its try (monotonic); 0: none
  std::int64_t failed_at_ms = 0;     // a failure last reported; 0 once one works
  std::uint64_t written_size = 0;    // of the last state written
};

// The pure decision: the time (monotonic ms) at which the state is to be
// written, `now_ms` or later, or INT64_MAX when nothing is owed.
std::int64_t state_write_due(const state_keeper& keeper, std::uint64_t fingerprint,
                             std::int64_t now_ms) noexcept;

// Writes the state if it is due now, and always when `stopping`, and reports a failure
// (at most once a minute while it lasts); gives when the next write falls due, or
// INT64_MAX. Nothing without a state file.
std::int64_t keep_state(const watch_config& config, const pending_changes& pending,
                        state_keeper& keeper, bool stopping) noexcept;

// Changes that a state file would show: differs whenever what a written state
// holds may have changed since the last call.
std::uint64_t state_fingerprint(const watch_config& config,
                                const pending_changes& pending) noexcept;

}  // namespace brantwick

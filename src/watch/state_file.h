// The state kept across restarts: where each watched file was read to, the
// renamed predecessors followed, and the devices waiting, in order. One text
// file, written whole beside its old self and renamed over it:
//
//   brantwick state 1
//   key <16 hex digits> <16 hex digits>          the tail hashes' key
//   file =<path> <dev> <dir dev> <inode> <birth> <offset> <reached> <tail hash>
//   =<location> followed =<path> <dev> <dir dev> <inode> <birth> <offset> <tail hash>
//   queue <file number> =<device> =<detail>      or * for no detail
//   end <files> <queued>
//
// Numbers are decimal, hashes and keys 16 hex digits. A text field begins with
// "=" and holds every byte from "!" to "~" but "\" as itself, every other byte
// as "\x" and two lower-case hex digits. "followed" lines belong to the "file"
// line before them; a "queue" line names a file by its place among the "file"
// lines, from 0, or -1 for none. The "dir dev" is the device of the directory
// holding the file when it was written: where it was the file's own, a reboot
// that numbered the device anew is told from a replaced file. The "end" line
// repeats the counts, so that a file cut short is never taken for whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/watch_config.h"
#include "watch/change_notice.h"

namespace brantwick {

inline constexpr std::string_view state_version_line = "brantwick state 1";

// A state file larger than this is not one the daemon wrote.
inline constexpr off_t max_state_size = off_t{512} * 1024 * 1024;

// Text fields longer than this, unescaped, are not the daemon's: a path comes
// from one command-line argument, which the kernel limits to this.
inline constexpr std::size_t max_state_text = 128 * 1024;

// Writes `text` escaped as a text field, with its leading "=", into `out`,
// which has room for 1 + 4 * text.size() bytes; gives the length written.
std::size_t escape_state_text(std::string_view text, char* out) noexcept;

// The bytes of an escaped text field (its "=" already taken off) into `out`,
// which has room for `room`; none when the field is not escaped as it would
// have been written, or does not fit.
std::optional<std::size_t> unescape_state_text(std::string_view field, char* out,
                                               std::size_t room) noexcept;

enum class state_line_kind { version, key, file, followed, queue, end };

// One parsed line; its text fields still escaped, checked.
struct state_line {
  state_line_kind kind = state_line_kind::version;
  std::string_view text[2];  // path and location, or device and detail
  bool has_detail = false;   // a queue line's detail is not "*"
  std::uint64_t number[8] = {};
  std::int64_t file_number = -1;  // a queue line's
};

// The pure reading of one line (without its line feed): none when it does not
// parse, or holds a value the daemon would never write (a negative offset, an
// empty device, a NUL in a piece's text, a text field too long).
std::optional<state_line> parse_state_line(std::string_view line) noexcept;

// Whether the whole text is a state file as written: the version line, one key
// line, files with at most max_followed followed each, a queue that names
// files that are there, an end line whose counts agree, nothing after it.
bool state_text_whole(std::string_view text) noexcept;

enum class state_read { absent, restored, unreadable, damaged };

// Reads `config.statefile` into the watched files named on the command line
// and into the empty queue `pending`, with the hash key the tail hashes were
// made under. Only a whole file is taken; otherwise nothing is changed.
// Unreadable: errno says why.
state_read read_state(watch_config& config, pending_changes& pending) noexcept;

// Writes the state: a temporary file beside `config.statefile`, mode 0600,
// synced, renamed over it and the directory synced. The running retrievals
// are kept as queued, before the queue. False with errno set on failure; the
// old file then stays.
bool write_state(const watch_config& config, const pending_changes& pending) noexcept;

// The state is written after what changed it, but at most once per
// state_write_gap_ms: a crash loses that much progress, which is read again.
inline constexpr std::int64_t state_write_gap_ms = 5000;

struct state_keeper {
  std::uint64_t written = 0;         // fingerprint of what was last written
  bool any_written = false;          // or read at the start
  std::int64_t attempted_at_ms = 0;  // the last write, or its try (monotonic); 0: none
  std::int64_t failed_at_ms = 0;     // a failure last reported; 0 once one works
};

// The pure decision: the time (monotonic ms) at which the state is to be
// written, `now_ms` or later, or INT64_MAX when nothing is owed.
std::int64_t state_write_due(const state_keeper& keeper, std::uint64_t fingerprint,
                             std::int64_t now_ms) noexcept;

// Writes the state if it is due now and reports a failure (at most once a
// minute while it lasts); gives when the next write falls due, or INT64_MAX.
// Nothing without a state file.
std::int64_t keep_state(const watch_config& config, const pending_changes& pending,
                        state_keeper& keeper) noexcept;

// Changes that a state file would show: differs whenever what a written state
// holds may have changed since the last call.
std::uint64_t state_fingerprint(const watch_config& config,
                                const pending_changes& pending) noexcept;

}  // namespace brantwick

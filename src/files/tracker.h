// What became of a watched file since the last pass. The path's status gives a
// first answer; the file that was opened gives the last, since it may have been
// replaced or truncated in between:
//   - never seen, or another device or inode under the path: replaced; read
//     from its start, after the rest of its predecessor if the renamed file
//     still lies beside it under its old inode number;
//   - the same inode number with another birth time: deleted and created anew
//     (reborn); read from its start, there is no predecessor to finish;
//   - shorter than where reading stopped: truncated; read from its start,
//     after the rest of the copy made before the truncation, if one lies
//     beside it (another regular file, longer than that point, holding the
//     same bytes just before it);
//   - as long or longer, but other bytes just before that point: truncated and
//     grown again (regrown); read as a truncated file;
//   - otherwise: unchanged or appended; read on from where reading stopped.
// Only regular files are read at all. A renamed predecessor is then followed
// (its writer appends to it until it reopens the watched name) until it is
// quiet or gone; see plan_following.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/watch_config.h"

namespace brantwick {

// What a pass knows of its file from the pass before.
struct known_file {
  dev_t device = 0;
  std::uint64_t inode = 0;      // 0: never seen
  std::int64_t birth = 0;       // ns; 0 where unknown
  off_t offset = 0;             // where reading goes on (0 after a failed status query)
  off_t reached = 0;            // where reading of that file stopped
  std::uint64_t tail_hash = 0;  // of the bytes before `offset`, when read
};

known_file known_state(const watched_file& file) noexcept;

// What one look at the opened file shows.
struct file_observation {
  bool regular = true;
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth = 0;  // ns; 0 where the file system keeps none
  off_t size = 0;
  // Hash of the bytes before the known offset in this file (tail_hash), when
  // they were read: only an opened file's bytes are.
  bool bytes_checked = false;
  std::uint64_t tail_hash = 0;
};

enum class file_change {
  unchanged,
  appended,
  truncated,
  regrown,
  replaced,
  reborn,
  not_regular
};

// Which earlier file holds the lines written since the last pass.
enum class predecessor {
  none,
  renamed,  // the known inode, under another name in the directory
  copied,   // another file with the known bytes before the known offset
};

struct read_plan {
  file_change change;
  off_t start;               // where reading of the file begins
  predecessor finish_first;  // read from the known `reached` before the file
};

// The pure decision: what `known` (the file as the last pass left it) and
// `seen` (the file opened now) say happened.
read_plan plan_reading(const known_file& known, const file_observation& seen) noexcept;

// A renamed predecessor that is followed is read while it grows, and let go
// once it is gone, shrunk or written anew, or has not grown for `quiet_passes_to_forget`
// passes and `quiet_ms_to_forget`: its writer has reopened the watched name by
// then (a rotation's signal to the writer takes a second or more).
inline constexpr unsigned quiet_passes_to_forget = 2;
inline constexpr std::int64_t quiet_ms_to_forget = 5000;

// What one look for a followed predecessor shows.
struct followed_observation {
  bool found = false;  // under its last name or another in that directory
  off_t size = 0;
  std::uint64_t tail_hash = 0;  // of the bytes before the known offset
};

enum class follow_step {
  read,    // it grew: read from its offset
  wait,    // not grown: look again at the next pass
  forget,  // gone, shrunk or quiet long enough
};

// The pure decision for a followed predecessor at monotonic time `now_ms`.
follow_step plan_following(const followed_file& known, const followed_observation& seen,
                           std::int64_t now_ms) noexcept;

// After the path's status query and the open: the predecessor that holds what
// was written before the rotation, if any is to be read. `before` is the file
// as the pass found it known, `after` as it is known once the opened file was
// taken; `by_status` and `by_open` are the two plans' finish_first, the first
// none when the status query failed.
predecessor predecessor_to_finish(const known_file& before, const known_file& after,
                                  predecessor by_status, predecessor by_open) noexcept;

// One step of a watched file's pass, in the order the pass takes them: a
// message about the file or one of its predecessors, or a piece of work to
// read. `index` names a followed predecessor, or predecessor_step_index the one
// found after a rotation; for a sibling step, the sibling, oldest first.
enum class step_kind {
  let_go,            // "Done with rotated log file": the followed one is let go
  announce_rest,     // "Reading the rest of rotated log file": its first read
  read_followed,     // read a followed predecessor from its offset
  stat_failed,       // the path's status query failed: warning
  not_regular,       // not a regular file: warning, nothing read
  unopenable,        // the open failed: warning, nothing read
  rotated,           // "has rotated"
  truncated,         // "has been truncated"
  read_predecessor,  // read the predecessor found after a rotation
  announce_sibling,  // "Reading the rest of rotated log file": an unseen one
  read_sibling,      // read a file rotation made and no pass saw, whole
  read_file,         // read the watched file from its offset
};

inline constexpr std::size_t predecessor_step_index = max_followed;

struct pass_step {
  step_kind kind = step_kind::read_file;
  std::size_t index = 0;
};

// What one look at a watched file gave to tell: a change or a warning that is
// due (one not due says nothing).
enum class file_look { quiet, rotated, truncated, stat_failed, not_regular, unopenable };

// What the looks at a watched file found before anything is read: each
// followed predecessor, the path's status, the opened file, and the
// predecessor to finish.
struct pass_looks {
  std::size_t followed_count = 0;
  follow_step followed[max_followed] = {};
  bool followed_first_read[max_followed] = {};  // read before: said once already
  // The opened file is this followed one again: it is let go without a word.
  bool followed_is_watched[max_followed] = {};
  file_look by_status = file_look::quiet;
  file_look by_open = file_look::quiet;
  bool file_opened = false;           // opened and regular: read
  bool predecessor_found = false;     // the one predecessor_to_finish named
  bool predecessor_has_rest = false;  // longer than where reading stopped
  bool predecessor_followed = false;  // renamed: followed from now on
  // Files that rotation made beside the watched name after the known one was
  // last read (rotated_sibling.h), oldest first: those with bytes are read.
  std::size_t sibling_count = 0;
  bool sibling_has_bytes[max_followed] = {};
};

inline constexpr std::size_t max_pass_steps = 5 * max_followed + 8;

struct pass_outline {
  pass_step steps[max_pass_steps];
  std::size_t count = 0;
  bool let_go[max_followed] = {};  // followed predecessors not followed after the pass
};

// The pure ordering of a pass: followed predecessors oldest first, each let go
// or read; what the status query and the open said; the predecessor found
// after a rotation (the oldest followed one let go when it makes one too
// many); the unseen siblings, oldest first; the file itself.
pass_outline compose_pass(const pass_looks& looks) noexcept;

// Bytes before an offset that tell a file grown back after a truncation.
inline constexpr off_t tail_check_size = 4096;

// Hash of the bytes before `offset` (at most tail_check_size of them); 0 when
// they cannot be read, which a later comparison takes as a change.
std::uint64_t tail_hash(int fd, off_t offset) noexcept;

// The birth time (ns) of the open file `fd`, or 0 where the file system keeps
// none.
std::int64_t birth_time(int fd) noexcept;

// Looks at the open file `fd` as `plan_reading` needs it; false when its
// status cannot be had.
bool observe_file(int fd, const known_file& known, file_observation& seen) noexcept;

// What the path's status shows, without the file's bytes or birth time.
file_observation observe_status(const struct stat& status) noexcept;

// Takes `seen` as the file that is known from now on; a birth time it lacks
// is kept from the same file.
void adopt_identity(watched_file& known, const file_observation& seen) noexcept;

}  // namespace brantwick

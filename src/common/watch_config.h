// The settings record and the list of watched files that hangs from it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/notice_set.h"

namespace brantwick {

// A watched file's renamed predecessor, which its writer goes on appending to
// until it reopens the file under the watched name. The file tracker's.
struct followed_file {
  std::string path;  // where it was last found
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth = 0;        // ns; 0 where unknown: its number may be reused
  off_t offset = 0;              // read up to here
  std::uint64_t tail_hash = 0;   // of the bytes before `offset`
  std::int64_t grown_at_ms = 0;  // monotonic time it last grew, or was found
  unsigned quiet_passes = 0;     // passes that found it no longer
  bool rest_announced = false;   // its first read was reported
};

// Renamed predecessors followed at once per watched file; a rotation beyond
// them lets the oldest go.
inline constexpr std::size_t max_followed = 8;

// An operand that is a pattern: what its matches share.
struct watch_pattern {
  std::string text;  // as given
  // A line in a layout of unknown shape has been reported for one of its files.
  bool unknown_layout_reported = false;
  std::int64_t bound_warned_at_ms = 0;  // it matched more than are watched
};

// One watched log file. Owned by the list it is linked into.
struct watched_file {
  std::optional<std::string> path;  // copied from the command line
  std::uint64_t inode = 0;          // at the last successful status query; 0 = never seen
  off_t offset = 0;                 // byte position where the next read starts
  std::unique_ptr<watched_file> next;
  // The rest is the file tracker's (src/files/tracker.h).
  dev_t device = 0;  // with `inode`, which file was read last
  // Hash of the bytes just before `offset` when they were read: if a later
  // pass finds others there, the file was truncated and has grown again.
  std::uint64_t tail_hash = 0;
  // Birth time (ns) of the file last read, where the file system keeps one: a
  // file deleted and created again may get the same inode number.
  std::int64_t birth = 0;
  // Wall-clock ns, a clock tick early, when the file last read was opened for
  // the read; 0: not known. A file that rotation made beside it later is one
  // no pass has read.
  std::int64_t last_read_ns = 0;
  // Where reading of the file `inode` names stopped. Unlike `offset` it outlives
  // a failed status query, so that a renamed file can be finished from there.
  off_t reached = 0;
  // A pass that ended among the NULs that lead the line at `offset` found them
  // to reach `nuls_to`: the next goes on there while `offset` is `nuls_from`.
  off_t nuls_from = 0;
  off_t nuls_to = 0;
  // A line in a layout of unknown shape has been reported for this file.
  bool unknown_layout_reported = false;
  // Where the file read last was found by name, its symbolic links resolved:
  // once renamed, it is looked for there first, then in that directory.
  std::string location;
  // Room for max_followed, made when the first is followed and given back when
  // none is: most of ten thousand quiet files follow nothing.
  std::unique_ptr<followed_file[]> followed;
  std::size_t followed_count = 0;  // the oldest first
  // When each warning about the file was last logged (monotonic ms), so that
  // one that lasts is repeated at most once a minute; 0 while it is not.
  std::int64_t warned_at_ms[4] = {};
  bool warned_in_pass = false;  // a warning was due in the current pass
  // The pattern that found it; none for a file an operand names, which is
  // watched for the daemon's life.
  watch_pattern* pattern = nullptr;
};

// Makes room for the file's followed predecessors; false when memory ran out.
bool make_followed_room(watched_file& file) noexcept;

// Releases the chain from `first` on, one entry at a time (no deep recursion).
void free_watch_list(std::unique_ptr<watched_file>& first) noexcept;

// Created once by the program entry; lives until the process ends.
struct watch_config {
  watched_file watch_head;  // sentinel: only its next is used
  std::uint32_t interval = 600;
  // Seconds a retrieval may run before its process group is ended; 0: no limit.
  std::uint32_t deadline = 600;
  std::int32_t facility = 152;  // local3, already shifted as syslog expects
  std::uint32_t uid = 0;        // 0 = keep the current identity
  std::uint32_t gid = 0;
  std::optional<std::string> retriever;
  notice_set notices = default_notices();
  // Seconds before the first retry of a retrieval that may succeed later,
  // doubled for each one after; 0: none.
  std::uint32_t retry_delay = 60;
  // Seconds a device's retrieval waits after the notice that queued it, so
  // that several commits in a row give one retrieval.
  std::uint32_t settle_delay = 0;
  // Where the daemon keeps what it has read and what waits, across restarts.
  std::optional<std::string> statefile;
  // Where the daemon writes its figures for a metrics collector.
  std::optional<std::string> metricsfile;
  // No fork and no new session: a service manager watches the process itself.
  bool foreground = false;
  // The operands that are patterns, in command-line order; fixed once parsed.
  std::vector<watch_pattern> patterns;
  // The directories whose names the patterns' matches depend on, from the
  // last look for them.
  std::vector<std::string> pattern_directories;
  // Counts the changes of the watch list: what points into it is taken anew.
  std::uint64_t watch_list_generation = 0;
  // Files let go whose queued devices still name them: freed once none does.
  std::unique_ptr<watched_file> retired;

  watch_config() = default;
  watch_config(const watch_config&) = delete;
  watch_config& operator=(const watch_config&) = delete;
  // The owner's release of the watch list, whichever way the process ends.
  ~watch_config() {
    free_watch_list(watch_head.next);
    free_watch_list(retired);
  }
};

}  // namespace brantwick

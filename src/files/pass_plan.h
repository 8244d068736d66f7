// One watched file's pass as the file tracker plans it. Looking at the followed
// predecessors, the path and the opened file gives an ordered list of steps:
// messages to say, and pieces of work to read, each an open descriptor and
// where to read from. Whoever reads the work tells the plan where each read
// stopped; the plan keeps the books. Nothing here reads notices.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/unique_fd.h"
#include "common/watch_config.h"
#include "files/rotation.h"
#include "files/tracker.h"

namespace brantwick {

struct pass_plan {
  pass_outline outline;     // the steps, in order
  std::int64_t now_ms = 0;  // monotonic time of the looks
  unique_fd followed_fd[max_followed];
  unique_fd predecessor_fd;
  followed_file predecessor;  // the one found after a rotation
  bool predecessor_followed = false;
  // Files rotation made beside the watched name that no pass has read, oldest
  // first; each is read whole, then followed.
  found_sibling sibling[max_followed];
  std::size_t sibling_count = 0;
  std::int64_t opened_wall_ns = 0;  // when the file was opened, a clock tick early
  unique_fd file_fd;
  bool file_opened = false;  // the file is read: its warnings may end
  int status_errno = 0;      // of the failed status query, for its warning
  int open_errno = 0;        // of the failed open
};

// Looks at `file` and its predecessors at monotonic time `now_ms` and plans
// the pass. Takes the file seen as the one known from now on.
void plan_file_pass(watched_file& file, std::int64_t now_ms, pass_plan& plan) noexcept;

// A piece of work: read `fd` from `from`.
struct read_work {
  int fd = -1;
  off_t from = 0;
  off_t nuls_to = 0;  // where the NULs that lead the line at `from` end, if known
};

// The work of a read step of `plan`.
read_work work_of(const watched_file& file, const pass_plan& plan,
                  const pass_step& step) noexcept;

// Says what a step that is no read has to say.
void tell_step(const watch_config& config, const watched_file& file,
               const pass_plan& plan, const pass_step& step) noexcept;

// The read of the file itself could not be positioned: warns (at most once a
// minute while it lasts; errno is the failed seek's) and reads from the start.
void tell_position_lost(const watch_config& config, watched_file& file) noexcept;

// Where the read of `step` stopped, or none when it could not begin.
void record_read(watched_file& file, pass_plan& plan, const pass_step& step,
                 std::optional<off_t> reached) noexcept;

// How far the read of the file itself found the NULs at its new offset to
// reach, for the next pass to go on there.
void record_nuls_reached(watched_file& file, off_t nuls_to) noexcept;

// The same for the file itself read through `fd`, outside a plan.
void record_file_read(watched_file& file, int fd, std::optional<off_t> reached) noexcept;

// After every step: lets go of the followed predecessors the plan let go,
// follows the one found after a rotation and the siblings read, notes when the
// file was read, and forgets the warnings of a file
// read without any.
void settle_pass(watched_file& file, pass_plan& plan) noexcept;

// Whether a step is a piece of work to read.
constexpr bool is_read_step(step_kind kind) noexcept {
  return kind == step_kind::read_followed || kind == step_kind::read_predecessor ||
         kind == step_kind::read_sibling || kind == step_kind::read_file;
}

}  // namespace brantwick

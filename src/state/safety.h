// Whether the state file could have been written by somebody else: a state
// that another user can write chooses the daemon's offsets, its queue and the
// arguments its retrievers get.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "common/watch_config.h"

namespace brantwick {

// The pure decision for the state file's status `file` (null when there is
// none yet) and its directory's `directory`, for a daemon running as `uid`:
// why another user could write it, into `reason` (of `room` bytes), or false
// when none could. Root and `uid` are trusted; so is a directory writable by
// others that has the sticky bit, where nobody else may replace our file.
bool state_unsafe(const struct stat* file, const struct stat& directory, uid_t uid,
                  char* reason, std::size_t room) noexcept;

// At the start, after the change of identity: refuses (logs, gives false) a
// state file that is not safe, or beside which the daemon cannot make a file:
// better now, while the starter can still fail, than at every write later.
bool check_state_file(const watch_config& config) noexcept;

}  // namespace brantwick

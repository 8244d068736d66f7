// The PID file: taken and locked by the starter before it forks, so that a
// second instance with the same file is refused; written with the daemon's pid.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"
#include "common/watch_config.h"

namespace brantwick {

enum class pid_file_taken {
  taken,     // open, locked and emptied; `fd` holds it
  held,      // another process holds its lock: the file is left as it was
  unusable,  // could not be opened, locked or emptied, or is no regular file
             // (logged); no lock
};

// Opens the regular file `path` without truncating it, created mode 0644
// whatever the umask, never through a symbolic link and without waiting for a
// FIFO; takes an exclusive lock without waiting, and only then empties it. Any
// of these failing refuses the start: the lock is what keeps one instance. The
// lock belongs to the open file: a forked daemon that keeps `fd` (which is
// close-on-exec) keeps it, and it ends with the last holder.
pid_file_taken take_pid_file(const watch_config& config, const std::string& path,
                             unique_fd& fd) noexcept;

// Writes `pid` in decimal, with no line end, at the start of the taken file
// and logs it. False after a failure's message: the start is refused, as a
// file that names no process would let a second instance be started beside it.
bool write_pid_file(const watch_config& config, const std::string& path, int fd,
                    pid_t pid) noexcept;

}  // namespace brantwick

/*
 * Checks whether a user other than root or the daemon's effective uid could write or replace the
 * state file, and refuses at startup a file that fails that check. check_state_file finds the
 * file's directory, stats it and the file, and passes both to state_unsafe. It then creates and at
 * once unlinks a temporary beside the file, so a directory the daemon cannot create in is refused
 * before any write. Each refusal is logged and gives false; with no state file configured the
 * check passes.
 */
#include "state/safety.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log_event.h"
#include "common/unique_fd.h"
#include "state/file.h"

namespace brantwick {

namespace {

// True when the owner is root (uid 0) or the daemon's own uid.
bool trusted(uid_t owner, uid_t uid) noexcept {
  return owner == 0 || owner == uid;
}

}  // namespace

bool state_unsafe(const struct stat* file, const struct stat& directory, uid_t uid,
                  char* reason, std::size_t room) noexcept {
  // Only the first check that holds fills `reason`. For example, a file owned by uid 1000, checked
  // for a daemon at uid 0, gives "it is owned by uid 1000".
  if (file != nullptr && !trusted(file->st_uid, uid)) {
    std::snprintf(reason, room, "it is owned by uid %u",
                  static_cast<unsigned>(file->st_uid));
    return true;
  }
  if (file != nullptr && (file->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(reason, room, "its mode %04o lets others write it",
                  static_cast<unsigned>(file->st_mode & 07777));
    return true;
  }
  if (!trusted(directory.st_uid, uid)) {
    std::snprintf(reason, room, "its directory is owned by uid %u",
                  static_cast<unsigned>(directory.st_uid));
    return true;
  }
  // A group- or world-writable directory is refused only without the sticky bit: mode 1777 passes,
  // while 0777 gives "its directory's mode 0777 lets others replace it".
  if ((directory.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (directory.st_mode & S_ISVTX) == 0) {
    std::snprintf(reason, room, "its directory's mode %04o lets others replace it",
                  static_cast<unsigned>(directory.st_mode & 07777));
    return true;
  }
  return false;
}

bool check_state_file(const watch_config& config) noexcept {
  if (!config.statefile) return true;
  const char* path = config.statefile->c_str();
  char directory[directory_room];
  struct stat dir_status {};
  struct stat file_status {};
  char reason[128];
  if (!directory_name(path, directory) || stat(directory, &dir_status) != 0) {
    log_event(config, sev_error, "Unable to write state file '%s': %m", path);
    return false;
  }
  const bool exists = stat(path, &file_status) == 0;
  // When no file exists yet, only the directory is judged.
  if (state_unsafe(exists ? &file_status : nullptr, dir_status, geteuid(), reason,
                   sizeof reason)) {
    log_event(config, sev_error, "State file '%s' is not safe: %s", path, reason);
    return false;
  }
  // What every write does first: a file of its own beside the state.
  char temporary[PATH_MAX];
  // snprintf gives the length it would have written, so a result of sizeof or more means the path
  // was cut short. errno is set by hand so that %m names the cause.
  if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >=
      static_cast<int>(sizeof temporary)) {
    errno = ENAMETOOLONG;
    log_event(config, sev_error, "Unable to write state file '%s': %m", path);
    return false;
  }
  // mkostemp fills in the XXXXXX. unique_fd closes the descriptor on every return, so only the
  // unlink below is needed to leave nothing behind.
  unique_fd fd(mkostemp(temporary, O_CLOEXEC));
  if (!fd) {
    log_event(config, sev_error, "Unable to write state file '%s': %m", path);
    return false;
  }
  unlink(temporary);
  return true;
}

}  // namespace brantwick

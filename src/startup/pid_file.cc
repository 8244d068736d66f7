/*
 * Opens, locks and empties the PID file, then writes a process id into it. `take_pid_file` must
 * succeed before `write_pid_file` is handed its descriptor. `open_pid_file` keeps anything but a
 * regular file from being changed, and `write_all` writes from offset 0 with pwrite, so the file
 * position never matters. Each failure is logged before the caller hears of it.
 */
#include "startup/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/log_event.h"

namespace brantwick {

namespace {

// Opens without truncating, so that nothing but a regular file is changed.
unique_fd open_pid_file(const char* path) noexcept {
  // The umask is cleared so a new file gets exactly 0644, then put back. The errno from open is
  // kept across that restore.
  const mode_t mask = umask(0);
  unique_fd fd(::open(
      path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  const int saved_errno = errno;
  umask(mask);
  errno = saved_errno;
  if (!fd) return fd;
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return unique_fd();
  // A FIFO or device that did open is closed again and reported as EINVAL, so the caller's message
  // still has a reason.
  if (!S_ISREG(status.st_mode)) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

// errno is zeroed first so that a write of zero bytes, which sets none, leaves it 0 for the caller
// to recognise. EINTR is retried.
bool write_all(int fd, const char* text, std::size_t size) noexcept {
  errno = 0;
  off_t at = 0;
  while (size > 0) {
    const ssize_t wrote = ::pwrite(fd, text, size, at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text += wrote;
    at += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

pid_file_taken take_pid_file(const watch_config& config, const std::string& path,
                             unique_fd& fd) noexcept {
  fd = open_pid_file(path.c_str());
  if (!fd) {
    log_event(config, sev_error, "Unable to open pid file '%s' for writing: %m",
              path.c_str());
    return pid_file_taken::unusable;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      fd.reset();
      log_event(config, sev_error, "Another brantwick holds pid file '%s'", path.c_str());
      return pid_file_taken::held;
    }
    // The lock is what keeps one instance: without it a second would start.
    log_event(config, sev_error, "Unable to lock pid file '%s': %m", path.c_str());
    fd.reset();
    return pid_file_taken::unusable;
  }
  if (ftruncate(fd.get(), 0) != 0) {
    log_event(config, sev_error, "Unable to write pid file '%s': %m", path.c_str());
    fd.reset();
    return pid_file_taken::unusable;
  }
  return pid_file_taken::taken;
}

bool write_pid_file(const watch_config& config, const std::string& path, int fd,
                    pid_t pid) noexcept {
  char text[24];
  const int size = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(pid));
  if (!write_all(fd, text, static_cast<std::size_t>(size))) {
    // A short write on a full file system leaves errno unset.
    if (errno == 0) errno = ENOSPC;
    log_event(config, sev_error, "Unable to write pid file '%s': %m", path.c_str());
    return false;
  }
  log_event(config, sev_info, "Running with pid %u", static_cast<unsigned>(pid));
  return true;
}

}  // namespace brantwick

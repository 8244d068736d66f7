#include "startup/daemon_start.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/log_event.h"
#include "common/service_notify.h"
#include "startup/pid_file.h"
#include "state/safety.h"
#include "watch/loop.h"

namespace brantwick {

namespace {

void detach_from_terminal() noexcept {
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  for (int fd = 0; fd <= 2; ++fd) {
    // Lands on 0, 1 and 2 in turn, the lowest free descriptors.
    (void)open("/dev/null", O_RDWR | O_NONBLOCK);
  }
  (void)setsid();
}

// Takes the group and then the user id that `config` asks for (0 = keep),
// replacing the supplementary groups first when privileged. False, with errno
// from the failing call, if any step fails.
bool assume_identity(const watch_config& config) noexcept {
  if (config.uid == 0 && config.gid == 0) return true;
  const gid_t group = config.gid != 0 ? config.gid : getegid();
  // Without this a daemon dropped to an unprivileged user would keep root's
  // supplementary groups.
  if (geteuid() == 0 && setgroups(1, &group) != 0) return false;
  if (config.gid != 0 && setgid(config.gid) != 0) return false;
  if (config.uid != 0 && setuid(config.uid) != 0) return false;
  return true;
}

// Whether the daemon, as it now is, may run the retriever: otherwise every
// retrieval would fail later, one by one. False with errno set.
bool retriever_executable(const watch_config& config) noexcept {
  const char* program = config.retriever->c_str();
  if (faccessat(AT_FDCWD, program, X_OK, AT_EACCESS) != 0) return false;
  struct stat status {};
  if (stat(program, &status) != 0) return false;
  // Root may "execute" a directory, which exec refuses as it is refused here.
  if (!S_ISREG(status.st_mode)) {
    errno = EACCES;
    return false;
  }
  return true;
}

// What the daemon does before its first pass; false when it cannot run, after
// its message.
bool become_daemon(const watch_config& config) noexcept {
  if (!assume_identity(config)) {
    log_event(config, sev_critical, "Unable to change identity: %m");
    return false;
  }
  if (!retriever_executable(config)) {
    log_event(config, sev_error, "Retrieval program '%s' cannot be executed: %m",
              config.retriever->c_str());
    return false;
  }
  return check_state_file(config);
}

// Waits for the daemon's word through the pipe: a byte when it is ready, the
// end of the pipe without one when it failed.
bool daemon_became_ready(int ready) noexcept {
  char byte = 0;
  for (;;) {
    const ssize_t got = read(ready, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1;
  }
}

// Removes the PID file of a start that failed and closes it, keeping errno for
// the failure's message.
void give_up_pid_file(unique_fd& pid_fd, const char* pid_path) noexcept {
  if (!pid_fd) return;
  const int saved_errno = errno;
  unlink(pid_path);
  pid_fd.reset();
  errno = saved_errno;
}

}  // namespace

int start_daemon(watch_config& config, std::optional<std::string> pidfile) noexcept {
  take_notify_socket(config.foreground);
  unique_fd pid_fd;
  if (pidfile && take_pid_file(config, *pidfile, pid_fd) != pid_file_taken::taken)
    return 1;
  const char* pid_path = pidfile ? pidfile->c_str() : nullptr;

  if (config.foreground) {
    if ((pid_fd && !write_pid_file(config, *pidfile, pid_fd.get(), getpid())) ||
        !become_daemon(config)) {
      if (pid_fd) unlink(pid_path);
      return 1;
    }
    run_watch_loop(config, pid_path, std::move(pid_fd), unique_fd());
  }

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    // Out of descriptors, the message needs the PID file's for its socket.
    give_up_pid_file(pid_fd, pid_path);
    log_event(config, sev_critical, "Unable to make the start-up pipe: %m");
    return 1;
  }
  unique_fd ready_read(ends[0]);
  unique_fd ready_write(ends[1]);
  const pid_t child = fork();
  if (child < 0) {
    give_up_pid_file(pid_fd, pid_path);
    log_event(config, sev_critical, "Unable to fork: %m");
    return 1;
  }
  if (child > 0) {
    ready_write.reset();
    if (pid_fd && !write_pid_file(config, *pidfile, pid_fd.get(), child)) {
      // The daemon has done nothing yet that its end could leave half done.
      kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      unlink(pid_path);
      return 1;
    }
    if (daemon_became_ready(ready_read.get())) return 0;
    // Its lock went with it: the file names no process any more.
    if (pid_fd) unlink(pid_path);
    return 1;
  }

  ready_read.reset();
  detach_from_terminal();
  if (!become_daemon(config)) return 1;
  // The PID file's descriptor stays open for the daemon's life: it holds the lock.
  run_watch_loop(config, pid_path, std::move(pid_fd), std::move(ready_write));
}

}  // namespace brantwick

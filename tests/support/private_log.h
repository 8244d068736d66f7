// In-process code that logs, run where its messages reach a test's sink and
// never the host's log.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/syslog_sink.h"

namespace brantwick::testing {

// Runs `work` (returning true on success) in a forked child whose /dev is the
// sink's, in a mount namespace of its own. Gives the child's exit status: 0
// when `work` succeeded, 1 when not, 77 when the namespace could not be made
// (not root), 128 + signal when it was killed.
template <typename Work>
int run_with_private_log(const syslog_sink& sink, Work work) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The child has one thread, so it may leave the test's mount namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(sink.dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace brantwick::testing

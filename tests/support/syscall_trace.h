// What the kernel sees a process of the test's own open, by strace attached to
// it: the files each wake of a -t 0 daemon opened.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brantwick::testing {

// strace attached to `pid`, its calls of openat, ppoll and inotify_init1
// written to `out`;
// detached and ended, by its own pid, at destruction or stop().
struct syscall_trace {
  pid_t strace_pid = 0;
  std::string out;
  syscall_trace(pid_t pid, const std::string& out_path, const std::string& err_path);
  syscall_trace(const syscall_trace&) = delete;
  syscall_trace& operator=(const syscall_trace&) = delete;
  ~syscall_trace() { stop(); }
  bool attached() const { return strace_pid > 0; }
  void stop();
};

// The paths opened between one wait (a ppoll) and the next, in order: one
// entry per stretch of the trace; the first is what came before any wait.
std::vector<std::vector<std::string>> opens_between_waits(const std::string& trace);

}  // namespace brantwick::testing

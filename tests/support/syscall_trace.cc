#include "support/syscall_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace brantwick::testing {

syscall_trace::syscall_trace(pid_t pid, const std::string& out_path,
                             const std::string& err_path)
    : out(out_path) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    const std::string target = std::to_string(pid);
    execlp("strace", "strace", "-s", "4096", "-e", "trace=openat,ppoll,inotify_init1",
           "-o", out_path.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  strace_pid = child;
  // strace says so once the process is stopped under it and traced.
  if (!wait_until(
          [&] { return read_file(err_path).find("attached") != std::string::npos; },
          std::chrono::seconds(30)))
    stop();
}

void syscall_trace::stop() {
  if (strace_pid <= 0) return;
  // SIGTERM: strace detaches from the process, which goes on, and writes out.
  kill(strace_pid, SIGTERM);
  waitpid(strace_pid, nullptr, 0);
  strace_pid = 0;
}

std::vector<std::vector<std::string>> opens_between_waits(const std::string& trace) {
  std::vector<std::vector<std::string>> stretches(1);
  std::istringstream in(trace);
  const std::string open_call = "openat(AT_FDCWD, \"";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ppoll(", 0) == 0) {
      stretches.emplace_back();
    } else if (line.rfind(open_call, 0) == 0) {
      const std::size_t end = line.find('"', open_call.size());
      if (end != std::string::npos)
        stretches.back().push_back(line.substr(open_call.size(), end - open_call.size()));
    }
  }
  return stretches;
}

}  // namespace brantwick::testing

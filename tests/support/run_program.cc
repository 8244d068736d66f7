#include "support/run_program.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace brantwick::testing {

const std::string& brantwick_binary() {
  static const std::string path = BRANTWICK_BINARY;
  return path;
}

const std::string& failing_alloc_binary() {
  static const std::string path = FAILING_ALLOC_BINARY;
  return path;
}

const std::string& retriever_stub_binary() {
  static const std::string path = RETRIEVER_STUB_BINARY;
  return path;
}

namespace {

// The command line that runs `args` with `dev` mounted as /dev.
std::vector<std::string> in_private_dev(const std::string& dev,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> full = {"unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind \"$1\" /dev && shift && exec \"$@\"",
                                   "sh",
                                   dev};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// Starts `args` in a private /dev with `stderr_fd` as its standard error and
// /dev/null as its input and output: the program starts with nothing else
// open. Orphaned daemons come back to this process, so that killing them
// leaves no zombie.
pid_t fork_in_private_dev(const std::string& dev, const std::vector<std::string>& args,
                          int stderr_fd) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<std::string> full = in_private_dev(dev, args);
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    dup2(stderr_fd, 2);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

}  // namespace

pid_t spawn_in_private_dev(const std::string& dev, const std::vector<std::string>& args,
                           const std::string& stderr_path) {
  const int err =
      open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) throw std::runtime_error("open " + stderr_path);
  const pid_t child = fork_in_private_dev(dev, args, err);
  close(err);
  return child;
}

run_result run_in_private_dev(const std::string& dev,
                              const std::vector<std::string>& args) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork_in_private_dev(dev, args, err[1]);
  close(err[1]);
  run_result result;
  result.pid = child;
  char buffer[4096];
  ssize_t got;
  while ((got = read(err[0], buffer, sizeof buffer)) > 0)
    result.stderr_text.append(buffer, static_cast<std::size_t>(got));
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  // Not our child (ECHILD): gone once the kernel no longer knows the pid.
  wait_until(
      [&] {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD && kill(pid, 0) != 0);
      },
      std::chrono::seconds(2), std::chrono::milliseconds(10));
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout))
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string stage_program(const std::string& program, const std::string& dir,
                          const std::string& name) {
  const std::string path = dir + "/" + name;
  write_file(path, read_file(program));
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
  return path;
}

std::string install_retriever_stub(const std::string& dir, const std::string& name) {
  const std::string path = stage_program(retriever_stub_binary(), dir, name);
  mkdir((dir + "/calls").c_str(), 0777);
  chmod((dir + "/calls").c_str(), 0777);
  return path;
}

std::vector<retrieval> read_retrievals(const std::string& dir) {
  std::vector<retrieval> found;
  DIR* d = opendir((dir + "/calls").c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("call.", 0) != 0) continue;
    std::istringstream in(read_file(dir + "/calls/" + name));
    retrieval r;
    std::size_t argc = 0;
    in >> r.pid >> r.uid >> r.gid >> r.sig_ignored >> argc;
    in.get();
    for (std::size_t i = 0; i < argc; ++i) {
      std::size_t length = 0;
      in >> length;
      in.get();
      std::string arg(length, '\0');
      in.read(arg.data(), static_cast<std::streamsize>(length));
      in.get();
      r.args.push_back(arg);
    }
    std::getline(in, r.environment_probe);
    found.push_back(r);
  }
  closedir(d);
  std::sort(found.begin(), found.end(),
            [](const retrieval& a, const retrieval& b) { return a.pid < b.pid; });
  return found;
}

std::map<std::string, int> devices_called(const std::string& dir) {
  std::map<std::string, int> count;
  for (const auto& call : read_retrievals(dir))
    ++count[call.args.empty() ? "" : call.args[0]];
  return count;
}

std::vector<retrieval> wait_for_retrievals(const std::string& dir, std::size_t count,
                                           std::chrono::milliseconds timeout) {
  std::vector<retrieval> found;
  wait_until(
      [&] {
        found = read_retrievals(dir);
        return found.size() >= count;
      },
      timeout, std::chrono::milliseconds(20));
  return found;
}

}  // namespace brantwick::testing

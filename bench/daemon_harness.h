// What the benchmark needs to run the real daemon: a scratch directory, a
// private /dev whose log socket is drained, the retrievers' signals, the
// daemon started as a test starts it, and what /proc says of it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace brantwick::bench {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string change_line(int device) {
  char line[160];
  std::snprintf(line, sizeof line,
                "Mar  3 10:15:02 dev%05d 412: *Mar  3 10:15:02.123: %%SYS-5-CONFIG_I: "
                "Configured from console by admin\n",
                device);
  return line;
}

// A directory of its own, removed with its contents.
struct scratch_dir {
  std::string path;
  scratch_dir() {
    char name[] = "/tmp/brantwick-bench-XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~scratch_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const char* name) const { return path + "/" + name; }
};

// A /dev for the daemon's mount namespace, whose log socket a thread drains as
// a syslog daemon would, counting the messages.
struct log_sink {
  unique_fd socket;
  std::thread drain;
  std::atomic<bool> stop{false};
  std::atomic<long> messages{0};

  explicit log_sink(const std::string& dev) {
    mkdir(dev.c_str(), 0755);
    const struct {
      const char* name;
      unsigned minor;
    } nodes[] = {{"null", 3}, {"zero", 5}, {"random", 8}, {"urandom", 9}};
    for (const auto& node : nodes) {
      const std::string path = dev + "/" + node.name;
      mknod(path.c_str(), S_IFCHR | 0666, makedev(1, node.minor));
    }
    socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", dev.c_str());
    bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int size = 8 << 20;
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    drain = std::thread([this] {
      char buffer[4096];
      while (!stop) {
        pollfd p{socket.get(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        while (recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++messages;
      }
    });
  }
  ~log_sink() {
    stop = true;
    drain.join();
  }
};

// The retrievers' signals: one byte each.
struct signal_fifo {
  std::string path;
  unique_fd fd;
  long received = 0;
  explicit signal_fifo(const std::string& p) : path(p) {
    mkfifo(path.c_str(), 0600);
    fd.reset(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }
  // Reads until `count` signals in all have come or `timeout` passes; calls
  // `between` while it waits.
  bool wait_for(long count, std::chrono::milliseconds timeout,
                const std::function<void()>& between = {}) {
    const auto deadline = clock_type::now() + timeout;
    char buffer[4096];
    while (received < count) {
      if (clock_type::now() > deadline) return false;
      pollfd p{fd.get(), POLLIN, 0};
      poll(&p, 1, between ? 2 : 100);
      const ssize_t got = read(fd.get(), buffer, sizeof buffer);
      if (got > 0) received += got;
      if (between) between();
    }
    return true;
  }
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline long live_children(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/task/" +
                                  std::to_string(pid) + "/children"));
  long count = 0;
  for (pid_t child; in >> child;) ++count;
  return count;
}

// CPU time of the process so far, in nanoseconds.
inline long long cpu_ns(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/schedstat"));
  long long ns = -1;
  in >> ns;
  return ns;
}

// The daemon, started as a test starts it: in a mount namespace of its own
// whose /dev is `dev`. Killed at the end.
struct daemon_process {
  pid_t pid = 0;
  daemon_process(const std::string& dev, const std::string& pidfile,
                 const std::string& fifo, std::vector<std::string> args) {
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
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t starter = fork();
    if (starter == 0) {
      setenv("BRANTWICK_BENCH_SIGNAL", fifo.c_str(), 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(starter, &status, 0);
    const std::string text = read_text(pidfile);
    pid = text.empty() ? 0 : std::atoi(text.c_str());
  }
  // SIGTERM, as an operator stops it; true once it exited with status 0.
  bool stop() {
    if (pid <= 0) return false;
    kill(pid, SIGTERM);
    int status = 0;
    const bool clean =
        waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid = 0;
    return clean;
  }
  ~daemon_process() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);  // it came back to us, the subreaper
  }
};

// What each daemon of the benchmark runs in: a scratch directory, a private
// /dev whose log is drained, the retrievers' signals and an empty watched file.
struct daemon_world {
  scratch_dir dir;
  log_sink log{dir.file("dev")};
  signal_fifo signals{dir.file("signal")};
  std::string logfile = dir.file("devices.log");

  daemon_world() { std::fclose(std::fopen(logfile.c_str(), "w")); }
  // Appends a notice of each of `devices` devices, in one write.
  void append_notices(int devices) const {
    std::string text;
    for (int i = 0; i < devices; ++i) text += change_line(i);
    std::ofstream(logfile, std::ios::app) << text;
  }
  // The daemon with its PID file, `retriever` and `options`, watching the file.
  daemon_process start(const std::string& program, const std::string& retriever,
                       const std::vector<std::string>& options) {
    std::vector<std::string> args{program, "-p", dir.file("pid"), "-r", retriever};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(logfile);
    return daemon_process(dir.file("dev"), dir.file("pid"), signals.path, args);
  }
};

}  // namespace brantwick::bench

#include "many_files_figures.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "daemon_harness.h"
#include "state/file.h"

namespace brantwick::bench {

namespace {

constexpr int file_count = 10'000;
constexpr long long total_bytes = 256LL << 20;
constexpr int appends = 200;

std::string host_file(const std::string& dir, int i) {
  return dir + "/host" + std::to_string(i) + ".log";
}

// `file_count` files in `dir`; with `fill`, 256 MiB in all of quiet lines,
// the last file ending with a notice that marks the end of a first pass.
bool make_files(const std::string& dir, bool fill) {
  std::string body;
  if (fill) {
    const std::string quiet = "Mar  3 10:15:02 sw1 17: %LINK-3-UPDOWN: Interface up\n";
    while (body.size() + quiet.size() <= total_bytes / file_count) body += quiet;
  } else {
    body = "Mar  3 10:15:02 sw1 17: %LINK-3-UPDOWN: Interface up\n";
  }
  for (int i = 0; i < file_count; ++i) {
    std::string text = body;
    if (fill && i == file_count - 1) text += change_line(0);
    std::FILE* out = std::fopen(host_file(dir, i).c_str(), "w");
    if (!out) return false;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  return true;
}

// Opens, reads in 128 KiB blocks and closes every file.
double bare_read(const std::string& dir) {
  static char block[128 * 1024];
  const auto start = clock_type::now();
  for (int i = 0; i < file_count; ++i) {
    unique_fd fd(open(host_file(dir, i).c_str(), O_RDONLY | O_CLOEXEC));
    while (read(fd.get(), block, sizeof block) > 0) {
    }
  }
  return seconds_since(start);
}

void drop_caches_of(const std::string& dir) {
  // Both sides read from the page cache: warmed by one read first.
  bare_read(dir);
}

struct append_figures {
  double cpu_us = -1, p50_ms = 0, p99_ms = 0, idle_percent = 0;
  long resident_kib = -1;
};

long resident_kib(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// At -t 0 over `files` quiet files (the watched file among them): CPU and
// latency per appended notice, then the idle cost over 12 s (a full pass
// within) and the resident memory.
append_figures run_appends(const std::string& program, const std::string& retriever,
                           int files) {
  append_figures figures;
  daemon_world w;
  const std::string hosts = w.dir.file("hosts");
  mkdir(hosts.c_str(), 0755);
  std::vector<std::string> options{"-t", "0"};
  if (files > 1) {
    if (!make_files(hosts, false)) return figures;
    options.push_back(hosts + "/*.log");
  }
  daemon_process daemon = w.start(program, retriever, options);
  if (daemon.pid <= 0) return figures;
  std::this_thread::sleep_for(files > 1 ? 3s : 500ms);
  unique_fd writer(open(w.logfile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::vector<double> latency;
  const long long before = cpu_ns(daemon.pid);
  for (int i = 0; i < appends; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::string line = change_line(i);
    const auto start = clock_type::now();
    if (write(writer.get(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size()))
      return figures;
    if (!w.signals.wait_for(i + 1, 10s)) return figures;
    latency.push_back(seconds_since(start) * 1000);
  }
  const long long after = cpu_ns(daemon.pid);
  std::sort(latency.begin(), latency.end());
  figures.p50_ms = latency[latency.size() / 2];
  figures.p99_ms = latency[latency.size() * 99 / 100];
  figures.cpu_us = static_cast<double>(after - before) / 1e3 / appends;
  std::this_thread::sleep_for(1500ms);
  const long long idle_before = cpu_ns(daemon.pid);
  const auto idle_start = clock_type::now();
  std::this_thread::sleep_for(12s);
  figures.idle_percent = static_cast<double>(cpu_ns(daemon.pid) - idle_before) /
                         (seconds_since(idle_start) * 1e9) * 100;
  figures.resident_kib = resident_kib(daemon.pid);
  return figures;
}

// The state of ten thousand watched files, written as the daemon writes it.
double state_write_ms() {
  scratch_dir dir;
  watch_config config;
  config.statefile = dir.file("state");
  watched_file* tail = &config.watch_head;
  for (int i = 0; i < file_count; ++i) {
    tail->next = std::make_unique<watched_file>();
    tail = tail->next.get();
    tail->path = host_file(dir.path, i);
    tail->location = *tail->path;
    tail->inode = 1000 + static_cast<std::uint64_t>(i);
    tail->offset = 26'843;
    tail->reached = tail->offset;
  }
  pending_changes pending;
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock_type::now();
    if (!write_state(config, pending)) return -1;
    ms.push_back(seconds_since(start) * 1000);
  }
  return median(ms);
}

}  // namespace

int measure_many_files(const std::string& program, const std::string& retriever) {
  std::printf("state write with %d files: %.1f ms (median of 5)\n", file_count,
              state_write_ms());
  if (geteuid() != 0) {
    std::printf("ten thousand files: skipped (a private /dev needs root)\n");
    return 0;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  {
    daemon_world w;
    const std::string hosts = w.dir.file("hosts");
    mkdir(hosts.c_str(), 0755);
    if (!make_files(hosts, true)) return 1;
    drop_caches_of(hosts);
    const double bare = bare_read(hosts);
    // Named in the order the pattern's sorted matches give.
    std::vector<std::string> options{"-t", "3600"};
    const auto start = clock_type::now();
    daemon_process daemon = w.start(program, retriever, [&] {
      std::vector<std::string> o = options;
      o.push_back(hosts + "/*.log");
      return o;
    }());
    if (daemon.pid <= 0 || !w.signals.wait_for(1, 600s)) {
      std::printf("first pass over %d files: failed\n", file_count);
      return 1;
    }
    const double pass = seconds_since(start);
    std::printf(
        "first pass over %d files (256 MiB): %.3f s; bare open-read-close: %.3f s\n",
        file_count, pass, bare);
    std::printf("first_pass_10000_files/bare_10000_files = %.2f\n", pass / bare);
  }
  const append_figures one = run_appends(program, retriever, 1);
  const append_figures many = run_appends(program, retriever, file_count + 1);
  if (one.cpu_us < 0 || many.cpu_us < 0) {
    std::printf("appends over %d files: failed\n", file_count);
    return 1;
  }
  std::printf("append at -t 0, daemon CPU: %.1f us with 1 file, %.1f us with %d files\n",
              one.cpu_us, many.cpu_us, file_count);
  std::printf("append_10000_files/append_1_file = %.2f\n", many.cpu_us / one.cpu_us);
  std::printf(
      "append to retriever at -t 0: 1 file p50 %.2f ms, p99 %.2f ms; %d files p50 %.2f "
      "ms, p99 %.2f ms\n",
      one.p50_ms, one.p99_ms, file_count, many.p50_ms, many.p99_ms);
  std::printf("idle at -t 0 with %d quiet files: %.3f %% of a core over 12 s\n",
              file_count, many.idle_percent);
  std::printf("resident memory with %d quiet files: %ld KiB (one file: %ld KiB)\n",
              file_count, many.resident_kib, one.resident_kib);
  return 0;
}

}  // namespace brantwick::bench

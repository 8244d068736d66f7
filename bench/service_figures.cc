#include "service_figures.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "daemon_harness.h"
#include "retrieve/known.h"
#include "state/file.h"
#include "watch/read_work.h"

namespace brantwick::bench {

namespace {

constexpr int runs = 3;
constexpr int restart_devices = 10'000;
constexpr int state_queued = 100'000;
constexpr int appended_passes = 200;

// A field of /proc/PID/status in kB, such as "VmRSS"; -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

struct write_figures {
  double ms = 0;
  long long bytes = 0;
  bool ok = false;
};

// The state of a daemon with a full queue, written as the daemon writes it:
// a temporary file, synced, renamed, the directory synced.
write_figures run_state_write() {
  write_figures figures;
  scratch_dir dir;
  watch_config config;
  config.statefile = dir.file("state");
  config.watch_head.next = std::make_unique<watched_file>();
  watched_file& file = *config.watch_head.next;
  file.path = dir.file("devices.log");
  file.location = *file.path;
  file.inode = 4242;
  file.offset = 123'456'789;
  file.reached = file.offset;
  pending_changes pending;
  for (int i = 0; i < state_queued; ++i) {
    std::string line = change_line(i);
    note_change_line(config, pending, file, line.data());
  }
  if (pending.queued != static_cast<std::size_t>(state_queued)) return figures;
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock_type::now();
    if (!write_state(config, pending)) return figures;
    ms.push_back(seconds_since(start) * 1000);
  }
  struct stat status {};
  if (stat(config.statefile->c_str(), &status) != 0) return figures;
  figures.ms = median(ms);
  figures.bytes = status.st_size;
  clear_pending(pending);
  figures.ok = true;
  return figures;
}

// Retrievals that a restart with -S starts over a file whose devices were all
// retrieved before the stop; a device appended after the start marks the end.
long run_restart(const std::string& program, const std::string& retriever) {
  daemon_world w;
  w.append_notices(restart_devices);
  const std::vector<std::string> options{"-S", w.dir.file("state"), "-t", "1"};
  {
    daemon_process first = w.start(program, retriever, options);
    if (first.pid <= 0 || !w.signals.wait_for(restart_devices, 600s)) return -1;
    // A retrieval still running at the stop is kept as queued and done again:
    // stopped once the last has ended, the figure counts only what the state
    // should have spared.
    const auto ended = clock_type::now() + 60s;
    while (live_children(first.pid) != 0 && clock_type::now() < ended)
      std::this_thread::sleep_for(10ms);
    if (!first.stop()) return -1;
  }
  daemon_process second = w.start(program, retriever, options);
  if (second.pid <= 0) return -1;
  std::ofstream(w.logfile, std::ios::app) << change_line(99'999);
  if (!w.signals.wait_for(restart_devices + 1, 60s)) return -1;
  // Retrievals started before the marker's have signalled by now, or do so
  // within these seconds.
  w.signals.wait_for(restart_devices + 2, 2s);
  return w.signals.received - restart_devices - 1;
}

// The daemon's CPU time per pass that reads one appended notice, at -t 0.
double run_appended_passes(const std::string& program, const std::string& retriever,
                           bool with_state) {
  daemon_world w;
  std::vector<std::string> options{"-t", "0"};
  if (with_state) {
    options.push_back("-S");
    options.push_back(w.dir.file("state"));
  }
  daemon_process daemon = w.start(program, retriever, options);
  if (daemon.pid <= 0) return -1;
  unique_fd writer(open(w.logfile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  const long long before = cpu_ns(daemon.pid);
  for (int i = 0; i < appended_passes; ++i) {
    // Long enough for the daemon to be back in its wait: one pass per line.
    std::this_thread::sleep_for(20ms);
    const std::string line = change_line(i);
    if (write(writer.get(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size()))
      return -1;
    if (!w.signals.wait_for(i + 1, 10s)) return -1;
  }
  const long long after = cpu_ns(daemon.pid);
  if (before < 0 || after < 0) return -1;
  return static_cast<double>(after - before) / 1e3 / appended_passes;
}

struct memory_figures {
  long idle_kib = -1, drained_kib = -1, peak_kib = -1;
};

// The resident memory of a daemon idle over an empty file, and once a full
// queue of new devices has been retrieved.
memory_figures run_drained_queue(const std::string& program,
                                 const std::string& retriever) {
  memory_figures figures;
  daemon_world w;
  daemon_process daemon = w.start(program, retriever, {"-t", "1"});
  if (daemon.pid <= 0) return figures;
  // A few passes in: what an idle daemon holds.
  const auto settled = clock_type::now() + 10s;
  while (w.log.messages < 3 && clock_type::now() < settled)
    std::this_thread::sleep_for(10ms);
  figures.idle_kib = status_kib(daemon.pid, "VmRSS");
  w.append_notices(static_cast<int>(max_queued));
  if (!w.signals.wait_for(static_cast<long>(max_queued), 600s)) return figures;
  // The passes after the last retrieval: the queue is empty by then.
  const long messages = w.log.messages;
  const auto idle = clock_type::now() + 10s;
  while (w.log.messages < messages + 3 && clock_type::now() < idle)
    std::this_thread::sleep_for(10ms);
  figures.drained_kib = status_kib(daemon.pid, "VmRSS");
  figures.peak_kib = status_kib(daemon.pid, "VmHWM");
  return figures;
}

// Behind a full queue of forged names whose retrievals take a second each,
// the time from a known device's notice to its retriever's start.
double run_known_behind_flood(const std::string& program, const std::string& retriever) {
  daemon_world w;
  const std::string mark = w.dir.file("known-started");
  setenv("BRANTWICK_BENCH_KNOWN", ("real:" + mark).c_str(), 1);
  daemon_process daemon = w.start(program, retriever, {"-t", "0"});
  unsetenv("BRANTWICK_BENCH_KNOWN");
  if (daemon.pid <= 0) return -1;
  const std::string real =
      "Mar  3 10:15:02 real 412: %SYS-5-CONFIG_I: Configured from console by admin\n";
  std::ofstream(w.logfile, std::ios::app) << real;
  // Confirmed once: from now on it is known.
  if (!w.signals.wait_for(1, 60s)) return -1;
  std::this_thread::sleep_for(500ms);
  std::remove(mark.c_str());
  std::string flood;
  for (std::size_t i = 0; i < max_queued + 1000; ++i)
    flood += "Mar  3 10:15:02 forged" + std::to_string(i) +
             " 412: %SYS-5-CONFIG_I: Configured from console by admin\n";
  std::ofstream(w.logfile, std::ios::app) << flood;
  // Every place taken and the queue full.
  if (!w.signals.wait_for(1 + static_cast<long>(max_retrievals), 60s)) return -1;
  std::this_thread::sleep_for(2s);
  const auto start = clock_type::now();
  std::ofstream(w.logfile, std::ios::app) << real;
  while (access(mark.c_str(), F_OK) != 0) {
    if (seconds_since(start) > 60) return -1;
    std::this_thread::sleep_for(1ms);
  }
  return seconds_since(start);
}

// Memory per known device beyond its name: a million names of 16 bytes.
double known_bytes_each() {
  const long before = status_kib(getpid(), "VmRSS");
  {
    known_devices known;
    for (std::size_t i = 0; i < max_known; ++i) {
      char name[17];
      std::snprintf(name, sizeof name, "device-%09zu", i);
      note_known(known, name, hash_text(name), 1'765'594'800);
    }
    const long after = status_kib(getpid(), "VmRSS");
    return static_cast<double>(after - before) * 1024 / max_known - 16;
  }
}

}  // namespace

int measure_service(const std::string& program, const std::string& retriever) {
  std::vector<double> write_ms;
  long long state_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const write_figures w = run_state_write();
    if (!w.ok) {
      std::printf("state write with %d queued: failed\n", state_queued);
      return 1;
    }
    write_ms.push_back(w.ms);
    state_bytes = w.bytes;
  }
  std::printf("state write with %d queued: %.1f ms, %.1f MiB (median of %d)\n",
              state_queued, median(write_ms), static_cast<double>(state_bytes) / 1048576,
              runs);
  std::printf("memory per known device beyond its name: %.0f bytes (a million known)\n",
              known_bytes_each());
  if (geteuid() != 0) {
    std::printf("service figures: skipped (a private /dev needs root)\n");
    return 0;
  }
  // The daemons detach; as their subreaper the benchmark reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const long again = run_restart(program, retriever);
  if (again < 0) {
    std::printf("restart over %d retrieved devices: failed\n", restart_devices);
    return 1;
  }
  std::printf("restart with -S over %d retrieved devices: %ld retrievals again\n",
              restart_devices, again);

  std::vector<double> plain, kept;
  for (int i = 0; i < runs; ++i) {
    const double p = run_appended_passes(program, retriever, false);
    const double k = run_appended_passes(program, retriever, true);
    if (p < 0 || k < 0) {
      std::printf("pass with one appended line: failed\n");
      return 1;
    }
    plain.push_back(p);
    kept.push_back(k);
  }
  std::printf(
      "pass with one appended line at -t 0, daemon CPU: %.1f us with -S, %.1f us "
      "without (median of %d)\n",
      median(kept), median(plain), runs);
  std::printf("pass_with_state/pass = %.2f\n", median(kept) / median(plain));

  const memory_figures m = run_drained_queue(program, retriever);
  if (m.drained_kib < 0 || m.idle_kib < 0) {
    std::printf("full queue drained: failed\n");
    return 1;
  }
  std::printf(
      "resident memory: idle %ld KiB, after a full queue of %zu drained %ld KiB "
      "(peak %ld KiB): %+ld KiB\n",
      m.idle_kib, max_queued, m.drained_kib, m.peak_kib, m.drained_kib - m.idle_kib);

  const double behind = run_known_behind_flood(program, retriever);
  if (behind < 0) {
    std::printf("known device behind a flood: failed\n");
    return 1;
  }
  std::printf("known_behind_flood = %.2f\n", behind);
  return 0;
}

}  // namespace brantwick::bench

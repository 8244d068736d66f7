/*
 * Runs the real daemon through the harness in daemon_harness.h and prints three sets of figures,
 * each the median of `runs` runs. The first set is the time from an append to the retriever's
 * start at -t 0, then idle CPU alone and beside a busy neighbour file. The second is a first pass
 * over `first_pass_devices` devices, set against a bare fork-and-exec loop. The third is a round
 * of retrievals that end with 75, followed by their retries. Each run builds a fresh daemon_world,
 * and any failed run makes measure_daemon print the failure and return 1.
 */
#include "daemon_figures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "daemon_harness.h"

namespace brantwick::bench {

namespace {

// With 3 runs the median is the middle sorted value, v[1].
constexpr int runs = 3;
// Of 200 sorted latencies, p50 is index 100 and p99 is index 200*99/100 = 198, the second largest.
constexpr int appends = 200;
// Also the signal count each pass waits for; the retry rounds wait for twice this, 40,000.
constexpr int first_pass_devices = 20000;

// ok is set only on the last line of run_change_wait, so every early return reads as a failure.
struct wait_figures {
  double p50_ms = 0, p99_ms = 0, idle_cpu_percent = 0, idle_messages_per_s = 0;
  double neighbour_cpu_percent = 0, neighbour_writes_per_s = 0;
  bool ok = false;
};

// Appends one notice at a time to an idle -t 0 daemon's file and times its
// retriever's start; then leaves it idle for 5 s.
wait_figures run_change_wait(const std::string& program, const std::string& retriever) {
  wait_figures figures;
  daemon_world w;
  // start returns once the starter has exited and the PID file is read; pid is 0 when that file is
  // empty.
  daemon_process daemon = w.start(program, retriever, {"-t", "0"});
  if (daemon.pid <= 0) return figures;
  // The loop goes on after 10 s whether or not the two log messages came.
  const auto up = clock_type::now() + 10s;
  while (w.log.messages < 2 && clock_type::now() < up) std::this_thread::sleep_for(1ms);

  // O_APPEND puts each line at the current end of the file the daemon watches.
  unique_fd writer(open(w.logfile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::vector<double> latency;
  for (int i = 0; i < appends; ++i) {
    // Long enough for the daemon to be back in its wait.
    std::this_thread::sleep_for(20ms);
    const std::string line = change_line(i);
    const auto start = clock_type::now();
    if (write(writer.get(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size()))
      return figures;
    // Signals are counted in total, one byte per retrieval, so the i-th append is done when i+1
    // bytes have come.
    if (!w.signals.wait_for(i + 1, 10s)) return figures;
    latency.push_back(seconds_since(start) * 1000);
  }
  std::sort(latency.begin(), latency.end());
  figures.p50_ms = latency[latency.size() / 2];
  figures.p99_ms = latency[latency.size() * 99 / 100];

  // The idle window starts 1.5 s after the last timed retrieval.
  std::this_thread::sleep_for(1500ms);
  const long long cpu_before = cpu_ns(daemon.pid);
  const long messages_before = w.log.messages;
  const auto start = clock_type::now();
  std::this_thread::sleep_for(5s);
  const double elapsed = seconds_since(start);
  // Nanoseconds of CPU over nanoseconds of wall time; for example, 50 ms of CPU in 5 s gives 1 %.
  figures.idle_cpu_percent =
      static_cast<double>(cpu_ns(daemon.pid) - cpu_before) / (elapsed * 1e9) * 100;
  figures.idle_messages_per_s =
      static_cast<double>(w.log.messages - messages_before) / elapsed;

  // Idle again, beside a file of the same directory written as fast as a loop
  // can for 5 s.
  std::atomic<bool> done{false};
  std::atomic<long> writes{0};
  // Writes the same short line until `done` or a failed write; `writes` counts the successful
  // ones.
  std::thread neighbour([&] {
    unique_fd fd(open(w.dir.file("neighbour.log").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    static const char line[] = "Mar  3 10:15:02 other 1: %LINK-3-UPDOWN: up\n";
    while (!done && write(fd.get(), line, sizeof line - 1) > 0) ++writes;
  });
  const long long cpu_beside = cpu_ns(daemon.pid);
  const auto beside = clock_type::now();
  std::this_thread::sleep_for(5s);
  const double beside_elapsed = seconds_since(beside);
  figures.neighbour_cpu_percent =
      static_cast<double>(cpu_ns(daemon.pid) - cpu_beside) / (beside_elapsed * 1e9) * 100;
  // Set only after the second CPU reading, so the neighbour writes through the whole window.
  done = true;
  neighbour.join();
  figures.neighbour_writes_per_s = static_cast<double>(writes) / beside_elapsed;
  // cpu_ns gives -1 when schedstat cannot be read, which makes both CPU figures meaningless.
  figures.ok = cpu_before >= 0 && cpu_beside >= 0;
  return figures;
}

struct pass_figures {
  double seconds = 0;
  // Largest number of live children seen during the pass.
  long peak = 0;
  bool ok = false;
};

// A first pass over a file of `first_pass_devices` devices, from the start of
// the program to the start of its last retriever.
pass_figures run_first_pass(const std::string& program, const std::string& retriever) {
  pass_figures figures;
  daemon_world w;
  // Every notice is in the file before the daemon starts, so its first pass finds all 20,000 at
  // once.
  w.append_notices(first_pass_devices);
  const auto start = clock_type::now();
  daemon_process daemon = w.start(program, retriever, {"-t", "3600"});
  if (daemon.pid <= 0) return figures;
  // wait_for calls this after each poll of up to 2 ms, sampling the daemon's children from /proc.
  figures.ok = w.signals.wait_for(first_pass_devices, 600s, [&] {
    figures.peak = std::max(figures.peak, live_children(daemon.pid));
  });
  figures.seconds = seconds_since(start);
  return figures;
}

// The same number of retrievers, each forked and executed at once, with the
// kernel reaping them: what starting them costs without the daemon.
pass_figures run_bare_loop(const std::string& retriever) {
  pass_figures figures;
  scratch_dir dir;
  signal_fifo signals(dir.file("signal"));
  int report[2];
  if (pipe(report) != 0) return figures;
  // A child process of its own, so the SIG_IGN and SA_NOCLDWAIT setting, under which the kernel
  // reaps the retrievers, touches only this loop. Its figures return through the pipe as "ok
  // seconds peak".
  const pid_t loop = fork();
  if (loop == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &ignore, nullptr);
    // The retrievers inherit this and signal the same FIFO as under the daemon.
    setenv("BRANTWICK_BENCH_SIGNAL", signals.path.c_str(), 1);
    long peak = 0;
    const auto start = clock_type::now();
    for (int i = 0; i < first_pass_devices; ++i) {
      const std::string line = change_line(i);
      // In change_line, "Mar  3 10:15:02 " is 16 bytes and "dev00042" is 8; byte 24 is a space, so
      // the detail begins at 25.
      const std::string device = line.substr(16, 8);
      const std::string detail = line.substr(25);
      const pid_t child = fork();
      if (child == 0) {
        execl(retriever.c_str(), retriever.c_str(), device.c_str(), detail.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      // Reads /proc only on every 64th fork, so the sampling adds little to the loop.
      if (i % 64 == 0) peak = std::max(peak, live_children(getpid()));
    }
    const bool ok = signals.wait_for(first_pass_devices, 600s, [&] {
      peak = std::max(peak, live_children(getpid()));
    });
    const double seconds = seconds_since(start);
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%d %.6f %ld", ok, seconds, peak);
    if (write(report[1], text, static_cast<std::size_t>(length)) != length) _exit(1);
    _exit(0);
  }
  close(report[1]);
  char text[64] = {};
  // The report is at most 63 bytes and is read in one call; if it is missing or cannot be parsed,
  // ok stays false.
  const ssize_t got = read(report[0], text, sizeof text - 1);
  close(report[0]);
  waitpid(loop, nullptr, 0);
  int ok = 0;
  if (got > 0 &&
      std::sscanf(text, "%d %lf %ld", &ok, &figures.seconds, &figures.peak) == 3)
    figures.ok = ok != 0;
  return figures;
}

// The same pass with retrievers that all end with 75 and are retried once (-R 1):
// the span from the first start to the last of each round.
struct retry_figures {
  double first_round = 0;
  double retry_round = 0;
  bool ok = false;
};

retry_figures run_retry_rounds(const std::string& program, const std::string& retriever) {
  retry_figures figures;
  daemon_world w;
  // The retriever makes a file per device here with O_EXCL: the first attempt finds none and ends
  // with 75, and the retry finds it and ends with 0.
  const std::string marks = w.dir.file("marks");
  if (mkdir(marks.c_str(), 0700) != 0) return figures;
  w.append_notices(first_pass_devices);
  // Set only around start, so the daemon and its retrievers inherit it and later runs in this
  // process do not.
  setenv("BRANTWICK_BENCH_TEMPFAIL", marks.c_str(), 1);
  daemon_process daemon = w.start(program, retriever, {"-t", "3600", "-R", "1"});
  unsetenv("BRANTWICK_BENCH_TEMPFAIL");
  if (daemon.pid <= 0) return figures;
  // Waits until the total signal count reaches `count`, then records the moment.
  const auto at_count = [&](long count, clock_type::time_point& when) {
    if (!w.signals.wait_for(count, 600s)) return false;
    when = clock_type::now();
    return true;
  };
  clock_type::time_point first, first_done, retry, retry_done;
  // Signals 1 to 20,000 make the first round and 20,001 to 40,000 the retries. The && stops at the
  // first timeout, leaving the later time points unset and ok false.
  figures.ok = at_count(1, first) && at_count(first_pass_devices, first_done) &&
               at_count(first_pass_devices + 1, retry) &&
               at_count(2L * first_pass_devices, retry_done);
  figures.first_round = std::chrono::duration<double>(first_done - first).count();
  figures.retry_round = std::chrono::duration<double>(retry_done - retry).count();
  return figures;
}

}  // namespace

int measure_daemon(const std::string& program, const std::string& retriever) {
  // mknod in the private /dev and the bind mount both need root, so without it this set is skipped
  // and still returns 0.
  if (geteuid() != 0) {
    std::printf("daemon figures: skipped (a private /dev needs root)\n");
    return 0;
  }
  // The daemons detach; as their subreaper the benchmark reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<double> p50, p99, idle_cpu, idle_messages, neighbour_cpu, neighbour_writes;
  for (int i = 0; i < runs; ++i) {
    const wait_figures w = run_change_wait(program, retriever);
    if (!w.ok) {
      std::printf("append to retriever at -t 0: failed\n");
      return 1;
    }
    p50.push_back(w.p50_ms);
    p99.push_back(w.p99_ms);
    idle_cpu.push_back(w.idle_cpu_percent);
    idle_messages.push_back(w.idle_messages_per_s);
    neighbour_cpu.push_back(w.neighbour_cpu_percent);
    neighbour_writes.push_back(w.neighbour_writes_per_s);
  }
  std::printf(
      "append to retriever at -t 0: p50 %.2f ms, p99 %.2f ms over %d appends "
      "(median of %d)\n",
      median(p50), median(p99), appends, runs);
  std::printf(
      "idle at -t 0: %.3f %% of a core, %.1f messages/s over 5 s (median of %d)\n",
      median(idle_cpu), median(idle_messages), runs);
  std::printf(
      "idle at -t 0 beside a neighbour written %.0f times a second: %.3f %% of a core "
      "(median of %d)\n",
      median(neighbour_writes), median(neighbour_cpu), runs);

  std::vector<double> pass, bare;
  long pass_peak = 0, bare_peak = 0;
  for (int i = 0; i < runs; ++i) {
    const pass_figures p = run_first_pass(program, retriever);
    // Each daemon pass is paired in the same iteration with a bare loop, so both see similar
    // machine conditions.
    const pass_figures b = run_bare_loop(retriever);
    if (!p.ok || !b.ok) {
      std::printf("first pass over %d devices: failed\n", first_pass_devices);
      return 1;
    }
    pass.push_back(p.seconds);
    bare.push_back(b.seconds);
    // The peaks are the largest over all runs, not medians.
    pass_peak = std::max(pass_peak, p.peak);
    bare_peak = std::max(bare_peak, b.peak);
  }
  std::printf(
      "first pass over %d devices: %.2f s, at most %ld retrievers alive; bare "
      "fork-and-exec loop: %.2f s, at most %ld alive (median of %d, most of all)\n",
      first_pass_devices, median(pass), pass_peak, median(bare), bare_peak, runs);
  std::printf("first_pass_%d/bare_loop = %.2f\n", first_pass_devices,
              median(pass) / median(bare));

  std::vector<double> first_rounds, retry_rounds;
  for (int i = 0; i < runs; ++i) {
    const retry_figures r = run_retry_rounds(program, retriever);
    if (!r.ok) {
      std::printf("retry round over %d devices: failed\n", first_pass_devices);
      return 1;
    }
    first_rounds.push_back(r.first_round);
    retry_rounds.push_back(r.retry_round);
  }
  std::printf(
      "%d retrievals that end with 75, then their retries: first round %.2f s, retry "
      "round %.2f s (median of %d)\n",
      first_pass_devices, median(first_rounds), median(retry_rounds), runs);
  std::printf("retry_round/first_round = %.2f\n",
              median(retry_rounds) / median(first_rounds));
  return 0;
}

}  // namespace brantwick::bench

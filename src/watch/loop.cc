#include "watch/loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "common/daemon_signals.h"
#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "common/proc_title.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "retrieve/dispatch.h"
#include "state/file.h"
#include "watch/change_watch.h"
#include "watch/file_pass.h"
#include "watch/metrics_keeping.h"
#include "watch/pass_wait.h"
#include "watch/rescan.h"
#include "watch/service_status.h"

namespace brantwick {

namespace {

// The daemon reaps its retrievers itself, to learn how each ended: an inherited
// setting that had the kernel reap them is undone.
void reap_own_children() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGCHLD, &action, nullptr) != 0 || !take_daemon_signals()) {
    std::perror("sigaction");
    std::exit(1);
  }
}

// Removes the PID file if it still names this process: after the change of
// identity its directory may forbid it, and another instance's is not ours.
void remove_own_pid_file(const char* path) noexcept {
  unique_fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  char text[24] = {};
  const ssize_t got = read(fd.get(), text, sizeof text - 1);
  if (got <= 0 || std::strtol(text, nullptr, 10) != getpid()) return;
  unlink(path);
}

// A clean stop: no retriever of this daemon runs on beside the next one, and
// the next one finds what this one read and what still waits.
[[noreturn]] void stop_daemon(const watch_config& config, pending_changes& pending,
                              state_keeper& keeper, metrics_keeper& metrics,
                              service_status& status, const char* pidfile,
                              unique_fd& pid_lock) noexcept {
  // One that ended already, unnoticed, is done: neither counted nor queued again.
  note_ended(config, pending);
  log_event(config, sev_info, "Stopping: %u retrievals queued, %u running",
            static_cast<unsigned>(pending.queued),
            static_cast<unsigned>(pending.running.count));
  // Never waited for: a manager that does not read cannot delay the stop.
  tell_service(config, status, "STOPPING=1");
  // Written before the retrievals are ended, which keeps them as queued: one
  // cut short is done again by the next instance, one that ends on its own
  // meanwhile at worst twice.
  keep_state(config, pending, keeper, true);
  end_all_retrievals(config, pending);
  keep_metrics(config, pending, metrics, true);
  if (pidfile != nullptr) remove_own_pid_file(pidfile);
  pid_lock.reset();
  clear_pending(pending);
  std::exit(0);
}

// What the state file gives, before the first pass.
void resume_from_state(watch_config& config, pending_changes& pending,
                       state_keeper& keeper) noexcept {
  if (!config.statefile) return;
  const char* path = config.statefile->c_str();
  remove_stale_temporaries(config);
  switch (read_state(config, pending)) {
    case state_read::absent:
      return;
    case state_read::unreadable:
      log_event(config, sev_warning,
                "Unable to read state file '%s': %m (unnecessary config check-ins may "
                "result)",
                path);
      return;
    case state_read::damaged:
      log_event(config, sev_warning,
                "State file '%s' is damaged (unnecessary config check-ins may result)",
                path);
      return;
    case state_read::restored:
      keeper.written = state_fingerprint(config, pending);
      keeper.any_written = true;
      return;
  }
}

// The starter exits 0 once it has this byte; the service manager starts the
// units that wait for this one.
void announce_ready(const watch_config& config, service_status& status,
                    unique_fd ready) noexcept {
  if (ready) {
    const char byte = 'R';
    while (write(ready.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  tell_service(config, status, "READY=1");
}

}  // namespace

void run_watch_loop(watch_config& config, const char* pidfile, unique_fd pid_lock,
                    unique_fd ready) noexcept {
  reap_own_children();
  // Its block buffer is fixed for the daemon's life; static storage keeps it off
  // the stack and spares the loop an allocation.
  static piece_reader reader;
  static notice_finder notices;
  prepare_finder(notices, config.notices);
  reader.notices = &notices;
  // The queue and the running retrievals outlive the passes.
  pending_changes pending;
  state_keeper keeper;
  metrics_keeper metrics;
  pending.figures.start_wall_ms = wall_clock_ms();
  // What the patterns match at the start is read as named files are: the state
  // knows where.
  refresh_watched_set(config, pending, true);
  resume_from_state(config, pending, keeper);
  service_status status;
  announce_ready(config, status, std::move(ready));
  // At -t 0 the watches outlive the passes: a wake visits what they named.
  change_watch watch;
  bool slept_before = false;
  std::uint64_t said_before = 0;
  read_books books;
  for (bool first = true;; first = false) {
    begin_pass(pending);
    turn_pass(books);
    forget_pass_devices(pending.in_pass);
    const bool watching = config.interval == 0 && open_change_watch(watch);
    const wake_plan plan =
        watching ? begin_wake(watch, first, monotonic_ms()) : wake_plan{true, true};
    if (!first && plan.look_for_matches) refresh_watched_set(config, pending, false);
    // Watches for new files are added before they are read.
    if (watching) follow_watch_list(config, watch, first || plan.look_for_matches);
    if (!watching || !watch.following_list) {
      for (watched_file* file = config.watch_head.next.get(); file;
           file = file->next.get()) {
        if (stop_requested())
          stop_daemon(config, pending, keeper, metrics, status, pidfile, pid_lock);
        check_watched_file(config, *file, reader, pending, books);
      }
    } else {
      const std::vector<std::size_t> visit = places_to_visit(watch, plan.full);
      for (const std::size_t place : visit) {
        if (stop_requested())
          stop_daemon(config, pending, keeper, metrics, status, pidfile, pid_lock);
        check_watched_file(config, *watch.files[place], reader, pending, books);
      }
      rewatch_visited(watch, visit);
    }
    if (stop_requested())
      stop_daemon(config, pending, keeper, metrics, status, pidfile, pid_lock);
    if (take_status_request()) report_status(config, pending);
    if (pending.dropped != 0)
      log_event(config, sev_warning, "%u change notices dropped: the queue is full",
                pending.dropped);
    keep_state(config, pending, keeper, false);
    pending.figures.last_pass_wall_ms = wall_clock_ms();
    keep_metrics(config, pending, metrics, false);
    (void)follow_status(config, status, pending, true);
    set_proc_title("Sleeping");
    // At -t 0 a pass that said nothing, nor its wait before it, does not say
    // that it sleeps either: in a watched file that also takes the daemon's own
    // messages, each would wake the next pass, for ever.
    if (config.interval != 0 || !slept_before || messages_logged() != said_before) {
      log_event(config, sev_debug, "Sleeping for %d seconds",
                static_cast<int>(config.interval));
      slept_before = true;
      said_before = messages_logged();
    }
    wait_for_next_pass(config, pending, watch, keeper, metrics, status);
    if (stop_requested())
      stop_daemon(config, pending, keeper, metrics, status, pidfile, pid_lock);
  }
}

}  // namespace brantwick

#include "watch/watch_loop.h"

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

#include "common/daemon_signals.h"
#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "common/proc_title.h"
#include "common/service_notify.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "watch/dispatch.h"
#include "watch/file_tracker.h"
#include "watch/pass_wait.h"
#include "watch/rotation.h"
#include "watch/state_file.h"

namespace brantwick {

namespace {

void ignore_children() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = SA_NOCLDWAIT;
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
                              state_keeper& keeper, const char* pidfile,
                              unique_fd& pid_lock) noexcept {
  // One that ended already, unnoticed, is done: neither counted nor queued again.
  note_ended(pending);
  log_event(config, sev_info, "Stopping: %u retrievals queued, %u running",
            static_cast<unsigned>(pending.queued),
            static_cast<unsigned>(pending.running.count));
  notify_service("STOPPING=1");
  // Written before the retrievals are ended, which keeps them as queued: one
  // cut short is done again by the next instance, one that ends on its own
  // meanwhile at worst twice.
  keep_state(config, pending, keeper, true);
  end_all_retrievals(pending);
  if (pidfile != nullptr) remove_own_pid_file(pidfile);
  pid_lock.reset();
  clear_pending(pending);
  std::exit(0);
}

// The warnings about a file that may last, one slot each in warned_at_ms.
enum class file_warning { stat_failed, unopenable, not_regular, position };

// Whether a warning is to be logged: the first time, then at most once a minute
// while it lasts; a pass without any warning starts again. Keeps errno for the
// message's "%m".
bool warning_due(watched_file& file, file_warning kind) noexcept {
  file.warned_in_pass = true;
  return report_due(file.warned_at_ms[static_cast<int>(kind)], monotonic_ms());
}

// A FIFO or a device could block the daemon or never end; only files are read.
void report_not_regular(const watch_config& config, watched_file& file) noexcept {
  if (warning_due(file, file_warning::not_regular))
    log_event(config, sev_warning, "Log file '%s' is not a regular file",
              file.path->c_str());
}

// Says what the plan found, moves the reading to where it starts and takes the
// file seen as the one known. Gives the predecessor the plan asks to finish.
predecessor follow_plan(const watch_config& config, watched_file& file,
                        const read_plan& plan, const file_observation& seen) noexcept {
  const char* path = file.path->c_str();
  switch (plan.change) {
    case file_change::replaced:
    case file_change::reborn:
      log_event(config, sev_info, "Log file '%s' has rotated", path);
      break;
    case file_change::truncated:
    case file_change::regrown:
      log_event(config, sev_info, "Log file '%s' has been truncated", path);
      break;
    case file_change::unchanged:
    case file_change::appended:
    case file_change::not_regular:
      break;
  }
  file.offset = plan.start;
  adopt_identity(file, seen);
  return plan.finish_first;
}

// Decides on `seen` against what is known of the file and follows the plan;
// none when it is not a regular file, which is reported and not read.
std::optional<predecessor> classify(const watch_config& config, watched_file& file,
                                    const file_observation& seen) noexcept {
  const read_plan plan = plan_reading(known_state(file), seen);
  if (plan.change == file_change::not_regular) {
    report_not_regular(config, file);
    return std::nullopt;
  }
  return follow_plan(config, file, plan, seen);
}

// One visit of one file: status, open, reading, close, then its retrievals.
void check_watched_file(const watch_config& config, watched_file& file,
                        piece_reader& reader, pending_changes& pending) noexcept {
  const char* path = file.path->c_str();
  set_proc_title("Checking logfile '%s'", path);
  file.warned_in_pass = false;
  // Its renamed predecessors hold older lines than the file itself.
  const std::int64_t now_ms = monotonic_ms();
  follow_predecessors(config, file, reader, pending, now_ms);
  // Where the file stood, to finish the old one if it was renamed away.
  const known_file before = known_state(file);
  predecessor finish = predecessor::none;

  struct stat status {};
  if (::stat(path, &status) != 0) {
    file.offset = 0;
    if (warning_due(file, file_warning::stat_failed))
      log_event(config, sev_warning,
                "Unable to stat file '%s': %m (unnecessary config check-ins may result)",
                path);
  } else {
    const std::optional<predecessor> named =
        classify(config, file, observe_status(status));
    if (!named) return;
    finish = *named;
  }

  {
    // Non-blocking, so that a FIFO put in the file's place cannot hold up the open.
    unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (warning_due(file, file_warning::unopenable))
        log_event(config, sev_warning, "Log file '%s' is un-openable: %m", path);
      return;
    }
    // What counts is the file actually opened, which may have been replaced or
    // truncated since the status query.
    file_observation seen;
    if (observe_file(fd.get(), known_state(file), seen)) {
      const std::optional<predecessor> opened = classify(config, file, seen);
      if (!opened) return;
      if (finish == predecessor::none) finish = *opened;
      // A rename back to the known inode between status and open leaves no
      // other file to finish.
      if (finish == predecessor::renamed && file.inode == before.inode)
        finish = predecessor::none;
      if (file.inode != before.inode || file.device != before.device) {
        // A file followed as renamed may be the watched one again.
        stop_following(file, file.device, file.inode);
        if (finish == predecessor::renamed)
          finish_predecessor(config, file, before, finish, reader, pending, now_ms);
        note_location(file, fd.get());
      } else if (finish != predecessor::none) {
        finish_predecessor(config, file, before, finish, reader, pending, now_ms);
      }
    }
    scan_new_lines(config, file, fd.get(), reader, pending);
  }
  // Read without a warning: a failure that comes back is told at once.
  if (!file.warned_in_pass)
    std::fill(std::begin(file.warned_at_ms), std::end(file.warned_at_ms), 0);
  // A stop starts nothing more; what was read stays queued.
  if (!stop_requested()) dispatch_retrievals(config, pending);
}

}  // namespace

void scan_new_lines(const watch_config& config, watched_file& file, int fd,
                    piece_reader& reader, pending_changes& pending) noexcept {
  if (!start_reading(reader, fd, file.offset)) {
    if (warning_due(file, file_warning::position))
      log_event(config, sev_warning,
                "Unable to set position on file '%s': %m (unnecessary config check-ins "
                "may result)",
                file.path->c_str());
    file.offset = 0;
    start_reading(reader, fd, 0);
  }
  note_marked_pieces(config, file, reader, pending);
  file.offset = reader.offset;
  file.reached = file.offset;
  file.tail_hash = tail_hash(fd, file.offset);
}

namespace {

// What the state file gives, before the first pass.
void resume_from_state(watch_config& config, pending_changes& pending,
                       state_keeper& keeper) noexcept {
  if (!config.statefile) return;
  const char* path = config.statefile->c_str();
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
void announce_ready(unique_fd ready) noexcept {
  if (ready) {
    const char byte = 'R';
    while (write(ready.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  notify_service("READY=1");
}

// "Sleeping: ..." for the service manager's status line, at most once a second.
void tell_status(const pending_changes& pending, std::int64_t& told_at_ms) noexcept {
  if (!notifying()) return;
  const std::int64_t now = monotonic_ms();
  if (told_at_ms != 0 && now - told_at_ms < 1000) return;
  told_at_ms = now;
  char text[96];
  std::snprintf(text, sizeof text, "STATUS=Sleeping: %u queued, %u running",
                static_cast<unsigned>(pending.queued),
                static_cast<unsigned>(pending.running.count));
  notify_service(text);
}

}  // namespace

void run_watch_loop(watch_config& config, const char* pidfile, unique_fd pid_lock,
                    unique_fd ready) noexcept {
  ignore_children();
  // Its block buffer is fixed for the daemon's life; static storage keeps it off
  // the stack and spares the loop an allocation.
  static piece_reader reader;
  static notice_finder notices;
  prepare_finder(notices, config.notices);
  reader.notices = &notices;
  // The queue and the running retrievals outlive the passes.
  pending_changes pending;
  state_keeper keeper;
  resume_from_state(config, pending, keeper);
  announce_ready(std::move(ready));
  pass_snapshot snapshot;
  std::int64_t status_told_at_ms = 0;
  bool slept_before = false;
  std::uint64_t said_before = 0;
  for (;;) {
    begin_pass(pending);
    if (config.interval == 0) take_snapshot(config, snapshot);
    for (watched_file* file = config.watch_head.next.get(); file;
         file = file->next.get()) {
      if (stop_requested()) stop_daemon(config, pending, keeper, pidfile, pid_lock);
      check_watched_file(config, *file, reader, pending);
    }
    if (stop_requested()) stop_daemon(config, pending, keeper, pidfile, pid_lock);
    if (take_status_request()) report_status(config, pending);
    if (pending.dropped != 0)
      log_event(config, sev_warning, "%u change notices dropped: the queue is full",
                pending.dropped);
    keep_state(config, pending, keeper, false);
    tell_status(pending, status_told_at_ms);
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
    wait_for_next_pass(config, pending, snapshot, keeper);
    if (stop_requested()) stop_daemon(config, pending, keeper, pidfile, pid_lock);
  }
}

}  // namespace brantwick

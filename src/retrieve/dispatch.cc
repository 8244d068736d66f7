#include "retrieve/dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "common/alloc_seam.h"
#include "common/daemon_signals.h"
#include "common/log_event.h"
#include "common/log_sender.h"
#include "common/monotonic_clock.h"

namespace brantwick {

namespace {

bool streams_to_null() noexcept {
  const int null = open("/dev/null", O_RDWR | O_NOCTTY);
  if (null < 0) return false;
  bool done = true;
  for (int fd = 0; fd <= 2; ++fd)
    if (null != fd && dup2(null, fd) != fd) done = false;
  if (null > 2) close(null);
  return done;
}

[[noreturn]] void run_retriever(const watch_config& config,
                                const change_notice& entry) noexcept {
  // A group of its own, so that a deadline ends whatever it started too; set
  // here and by the parent, so that neither can signal it before it exists.
  // Without it the retriever could not be ended: it does not run.
  // A child that cannot run its retriever asks for a later try.
  if (setpgid(0, 0) != 0) _exit(status_try_later);
  // In the foreground the daemon's own streams go to the service manager's
  // journal, which is no retriever's to write into.
  if (config.foreground && !streams_to_null()) _exit(status_try_later);
  const char* program = config.retriever ? config.retriever->c_str() : "";
  log_event(config, sev_debug, "Executing '%s' to retrieve configuration", program);
  // The daemon blocks the signals it acts on outside its wait: a retriever
  // that inherited them could not be stopped.
  reset_signals_for_exec();
  execl(program, program, entry.device->c_str(),
        entry.detail ? entry.detail->c_str() : static_cast<const char*>(nullptr),
        static_cast<const char*>(nullptr));
  log_event(config, sev_critical, "Failed to execute '%s': %m", program);
  // Removed for an upgrade, perhaps: back by the next try.
  _exit(status_try_later);
}

// A descriptor of the child just forked, or none when it cannot be had. The
// daemon reaps its children itself, so the pid names that child until then;
// without a descriptor the place is watched through the pid.
unique_fd open_child(pid_t child) noexcept {
  // Through syscall(): the C library's header lacks C linkage here. A process
  // descriptor is always close-on-exec.
  unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  siginfo_t info{};
  if (pidfd &&
      waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    pidfd.reset();
  return pidfd;
}

// Whether a child watched through its pid only has ended (or is no child of
// ours at all), without reaping it.
bool child_gone(pid_t child) noexcept {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) !=
             0 ||
         info.si_pid != 0;
}

// How an ended child ended, reaping it; none when it is no child of ours.
struct child_end {
  bool by_signal = false;
  int code = 0;  // exit status or signal number
};

std::optional<child_end> reap(pid_t child) noexcept {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0)
    return std::nullopt;
  return child_end{info.si_code != CLD_EXITED, info.si_status};
}

}  // namespace

std::optional<queued_at> next_to_start(pending_changes& pending) noexcept {
  if (pending.running.count >= max_retrievals) return std::nullopt;
  const std::int64_t now = monotonic_ms();
  change_notice* before = &pending.head;
  for (change_notice* entry = before->next.get(); entry;
       before = entry, entry = entry->next.get()) {
    // Those queued later in its group still settle too; a retry joins only
    // once due. The known devices settling, those not known may go.
    if (entry->due_ms > now) {
      if (!entry->known || pending.known_tail == &pending.head) return std::nullopt;
      before = pending.known_tail;
      entry = before;
      continue;
    }
    if (!is_retrieving(pending.running, *entry->device, entry->hash))
      return queued_at{before, entry};
  }
  return std::nullopt;
}

std::int64_t next_start_ms(const pending_changes& pending) noexcept {
  // A full house waits for an end, which wakes the wait by itself.
  if (pending.running.count >= max_retrievals) return INT64_MAX;
  std::int64_t next = next_retry_ms(pending.retries);
  const std::int64_t now = monotonic_ms();
  // Due entries before it wait for their device's running retrieval. Each
  // group, the known devices and the rest, settles in its own order.
  bool known_seen = false;
  for (const change_notice* entry = pending.head.next.get(); entry;
       entry = entry->next.get()) {
    if (entry->due_ms <= now) continue;
    if (entry->due_ms < next) next = entry->due_ms;
    if (!entry->known || known_seen) break;
    known_seen = true;
    entry = pending.known_tail;
  }
  return next;
}

void mark_started(pending_changes& pending, queued_at at, unique_fd pidfd,
                  pid_t pid) noexcept {
  std::unique_ptr<change_notice> entry = unlink_notice(pending, *at.before, *at.entry);
  running_retrievals::child c;
  c.pidfd = std::move(pidfd);
  c.pid = pid;
  c.hash = entry->hash;
  c.device = std::move(entry->device);
  c.detail = std::move(entry->detail);
  c.file = entry->file;
  c.started_ms = monotonic_ms();
  c.tries = entry->tries;
  c.first_failed_wall_ms = entry->first_failed_wall_ms;
  add_retrieval(pending.running, std::move(c));
  ++pending.figures.retrievals_started;
}

namespace {

// Whether the child's own process still runs: only then does its pid name its
// group, which a gone leader's number could be handed on to.
bool still_running(const running_retrievals::child& c) noexcept {
  if (c.pidfd) {
    pollfd p{c.pidfd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  return !child_gone(c.pid);
}

// Sends `signal` to a retriever: to its own process through its descriptor,
// which reaches it whatever group it moved to, and to the group it was started
// in, where what it started runs on. Never the daemon's own group. False when
// its own process could not be signalled: it became another user.
bool signal_retrieval(const running_retrievals::child& c, int signal) noexcept {
  bool reached = true;
  if (c.pidfd) {
    if (syscall(SYS_pidfd_send_signal, c.pidfd.get(), signal, nullptr, 0) != 0 &&
        errno == EPERM)
      reached = false;
  } else if (!child_gone(c.pid) && kill(c.pid, signal) != 0 && errno == EPERM) {
    reached = false;
  }
  if (c.pid != getpgrp()) kill(-c.pid, signal);
  return reached;
}

void retry_later(const watch_config& config, pending_changes& pending,
                 running_retrievals::child& c, const struct child_end& end,
                 bool say) noexcept;

// Frees the place of a retrieval that could not be ended: its process may run
// on, and is reaped once it ends. Outside a stop, the try counts as a failure
// that may pass.
void let_go(const watch_config& config, pending_changes& pending, std::size_t i,
            bool stopping) noexcept {
  running_retrievals& running = pending.running;
  running_retrievals::child& c = running.children[i];
  log_event(config, sev_error,
            "Retrieval of '%s' by process %u could not be ended: its place is freed",
            c.device ? c.device->c_str() : "", static_cast<unsigned>(c.pid));
  note_released(running, c.pid);
  if (!stopping) retry_later(config, pending, c, child_end{true, SIGKILL}, false);
  end_retrieval(running, i);
  ++pending.changes;
  if (pending.forks_held) ++pending.fork_tries;
}

}  // namespace

std::int64_t enforce_deadlines(const watch_config& config,
                               pending_changes& pending) noexcept {
  const std::int64_t now = monotonic_ms();
  std::int64_t next = INT64_MAX;
  running_retrievals& running = pending.running;
  // From the end: a place let go takes the last one's child into it.
  for (std::size_t i = running.count; i-- > 0;) {
    running_retrievals::child& c = running.children[i];
    switch (
        plan_deadline(c.started_ms, c.terminated_ms, config.deadline, now, c.killed_ms)) {
      case deadline_step::none:
        break;
      case deadline_step::terminate:
        if (!still_running(c)) break;
        c.terminated_ms = now;
        ++pending.figures.retrievals_deadline;
        log_event(config, sev_warning,
                  "Retrieval of '%s' by process %u ran longer than %u seconds: ending it",
                  c.device ? c.device->c_str() : "", static_cast<unsigned>(c.pid),
                  config.deadline);
        if (!signal_retrieval(c, SIGTERM)) {
          let_go(config, pending, i, false);
          continue;
        }
        break;
      case deadline_step::kill:
        c.killed_ms = now;
        if (still_running(c) && !signal_retrieval(c, SIGKILL)) {
          let_go(config, pending, i, false);
          continue;
        }
        break;
      case deadline_step::let_go:
        // SIGKILL cannot be refused: a process still there this long after
        // is stuck in the kernel, and holds its place no longer.
        if (still_running(c)) {
          let_go(config, pending, i, false);
          continue;
        }
        break;
    }
    const std::int64_t due =
        next_deadline_ms(c.started_ms, c.terminated_ms, config.deadline, c.killed_ms);
    if (due < next) next = due;
  }
  return next;
}

void report_status(const watch_config& config, const pending_changes& pending) noexcept {
  log_event(config, sev_info,
            "Status: %u retrievals queued, %u running, %u messages lost",
            static_cast<unsigned>(pending.queued),
            static_cast<unsigned>(pending.running.count), lost_log_messages());
  const std::int64_t now = monotonic_ms();
  for (std::size_t i = 0; i < pending.running.count; ++i) {
    const running_retrievals::child& c = pending.running.children[i];
    log_event(config, sev_info, "Retrieving '%s' in process %u for %u seconds",
              c.device ? c.device->c_str() : "", static_cast<unsigned>(c.pid),
              static_cast<unsigned>((now - c.started_ms) / 1000));
  }
}

namespace {

// Frees the place of each retrieval that has ended, reaping its process; with
// `config`, each end is an outcome, counted, logged and retried as it asks.
// Gives how many were freed.
std::size_t free_ended(const watch_config* config, pending_changes& pending) noexcept;

// Waits until every running retrieval has ended or `ms` have passed.
void wait_for_ends(pending_changes& pending, std::int64_t ms) noexcept {
  running_retrievals& running = pending.running;
  const std::int64_t give_up = monotonic_ms() + ms;
  while (running.count != 0 && monotonic_ms() < give_up) {
    pollfd fds[max_retrievals];
    for (std::size_t i = 0; i < running.count; ++i)
      fds[i] = pollfd{running.children[i].pidfd.get(), POLLIN, 0};
    // Those known by pid alone are looked at every 100 ms.
    poll(fds, running.count, 100);
    // Ended by the stop: no outcome, and kept as queued in the state.
    free_ended(nullptr, pending);
  }
}

// A failure that may pass: tried again later, unless retries are off or it
// has failed for a day.
void retry_later(const watch_config& config, pending_changes& pending,
                 running_retrievals::child& c, const child_end& end, bool say) noexcept {
  const char* device = c.device ? c.device->c_str() : "";
  const std::int64_t now_wall = wall_clock_ms();
  const unsigned tries = c.tries + 1;
  const std::int64_t first =
      c.first_failed_wall_ms != 0 ? c.first_failed_wall_ms : now_wall;
  const int jitter = static_cast<int>(arc4random_uniform(2001)) - 1000;
  const retry_plan plan = plan_retry(config.retry_delay, tries, first, now_wall, jitter);
  daemon_figures& figures = pending.figures;
  switch (plan.step) {
    case retry_step::never:
      ++figures.retrievals_ended[static_cast<int>(retrieval_outcome::failed)];
      if (end.by_signal)
        log_event(config, sev_warning,
                  "Retrieval of '%s' ended by signal %d: not trying again", device,
                  end.code);
      else
        log_event(config, sev_warning,
                  "Retrieval of '%s' ended with status %d: not trying again", device,
                  end.code);
      return;
    case retry_step::give_up:
      ++figures.retrievals_ended[static_cast<int>(retrieval_outcome::given_up)];
      log_event(config, sev_error, "Giving up retrieval of '%s' after %u tries", device,
                tries);
      return;
    case retry_step::retry:
      break;
  }
  ++figures.retrievals_ended[static_cast<int>(retrieval_outcome::retry)];
  const unsigned said = delay_seconds_said(plan.delay_ms);
  if (!say) {
  } else if (end.by_signal)
    log_event(config, sev_warning,
              "Retrieval of '%s' ended by signal %d: trying again in %u seconds", device,
              end.code, said);
  else
    log_event(config, sev_warning,
              "Retrieval of '%s' ended with status %d: trying again in %u seconds",
              device, end.code, said);
  if (!c.device) return;
  // Queued again meanwhile: that entry takes the tries, its time unmoved.
  if (change_notice* queued = find_queued(pending, *c.device, c.hash)) {
    queued->tries = tries;
    queued->first_failed_wall_ms = first;
    ++pending.changes;
    return;
  }
  std::unique_ptr<change_notice> entry(allocation_should_fail(alloc_site::retry_entry)
                                           ? nullptr
                                           : new (std::nothrow) change_notice);
  if (!entry) {
    log_event(config, sev_critical, "Memory allocation failed [4d]");
    return;
  }
  entry->device = std::move(c.device);
  entry->detail = std::move(c.detail);
  entry->file = c.file;
  entry->hash = c.hash;
  entry->tries = tries;
  entry->first_failed_wall_ms = first;
  entry->known = is_known(pending.known, *entry->device, entry->hash, now_wall / 1000);
  entry->due_ms = monotonic_ms() + plan.delay_ms;
  if (wait_for_retry(pending, entry)) return;
  // No room to wait: tried at once rather than lost.
  log_event(config, sev_critical, "Memory allocation failed [5d]");
  entry->due_ms = 0;
  append_notice(pending, std::move(entry));
}

void note_outcome(const watch_config& config, pending_changes& pending,
                  running_retrievals::child& c, const child_end& end) noexcept {
  daemon_figures& figures = pending.figures;
  switch (outcome_of(end.by_signal, end.code)) {
    case retrieval_outcome::success:
      ++figures.retrievals_ended[static_cast<int>(retrieval_outcome::success)];
      figures.last_success_wall_ms = wall_clock_ms();
      // Confirmed by its own device: from now on it goes first.
      if (c.device && !note_known(pending.known, *c.device, c.hash,
                                  figures.last_success_wall_ms / 1000))
        log_event(config, sev_critical, "Memory allocation failed [6d]");
      return;
    case retrieval_outcome::failed:
      ++figures.retrievals_ended[static_cast<int>(retrieval_outcome::failed)];
      log_event(config, sev_error, "Retrieval of '%s' ended with status %d",
                c.device ? c.device->c_str() : "", end.code);
      return;
    case retrieval_outcome::retry:
    case retrieval_outcome::given_up:
      retry_later(config, pending, c, end, true);
      return;
  }
}

std::size_t free_ended(const watch_config* config, pending_changes& pending) noexcept {
  running_retrievals& running = pending.running;
  // Those let go while they ran are reaped once they end.
  for (std::size_t i = running.released_count; i-- > 0;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(running.released[i]), &info, WEXITED | WNOHANG) ==
            0 &&
        info.si_pid == 0)
      continue;
    running.released[i] = running.released[--running.released_count];
  }
  bool ended[max_retrievals] = {};
  find_ended(running, ended);
  std::size_t freed = 0;
  // From the end, so that moving the last child into a freed place keeps the
  // marks still to be looked at where they were.
  for (std::size_t i = running.count; i-- > 0;) {
    running_retrievals::child& c = running.children[i];
    if (!ended[i] && (c.pidfd || !child_gone(c.pid))) continue;
    // One that is no child of ours any more tells nothing of how it ended.
    const std::optional<child_end> end = reap(c.pid);
    if (config != nullptr && end) note_outcome(*config, pending, c, *end);
    end_retrieval(running, i);
    ++freed;
  }
  return freed;
}

}  // namespace

void end_all_retrievals(const watch_config& config, pending_changes& pending) noexcept {
  running_retrievals& running = pending.running;
  // One that cannot be signalled is let go at once, not waited for.
  const auto signal_all = [&](int signal) {
    for (std::size_t i = running.count; i-- > 0;)
      if (still_running(running.children[i]) &&
          !signal_retrieval(running.children[i], signal))
        let_go(config, pending, i, true);
  };
  signal_all(SIGTERM);
  wait_for_ends(pending, stop_grace_ms);
  signal_all(SIGKILL);
  // SIGKILL cannot be refused, but takes its moment on a busy host.
  wait_for_ends(pending, stop_grace_ms);
  for (std::size_t i = running.count; i-- > 0;) let_go(config, pending, i, true);
}

bool note_ended(const watch_config& config, pending_changes& pending) noexcept {
  const std::size_t freed = free_ended(&config, pending);
  pending.changes += freed;
  if (pending.forks_held) pending.fork_tries += freed;
  return freed != 0;
}

void begin_pass(pending_changes& pending) noexcept {
  pending.dropped = 0;
  pending.forks_held = false;
  pending.fork_tries = 0;
}

void start_queued(const watch_config& config, pending_changes& pending) noexcept {
  release_due_retries(pending, monotonic_ms());
  for (;;) {
    if (pending.forks_held && pending.fork_tries == 0) return;
    const std::optional<queued_at> at = next_to_start(pending);
    if (!at) return;
    const change_notice& entry = *at->entry;
    const char* path = entry.file && entry.file->path ? entry.file->path->c_str() : "";
    if (entry.tries != 0)
      log_event(config, sev_info, "Retrying retrieval of '%s' (try %u)",
                entry.device->c_str(), entry.tries + 1);
    else
      log_event(config, sev_info, "Logfile '%s' reveals config change on '%s'", path,
                entry.device->c_str());
    if (pending.forks_held) --pending.fork_tries;
    const pid_t child = fork();
    if (child < 0) {
      // The others would fail alike; the device stays queued for a later try.
      if (report_due(pending.fork_failed_at_ms, monotonic_ms()))
        log_event(config, sev_critical, "Unable to fork [1d]: %m");
      pending.forks_held = true;
      return;
    }
    if (child == 0) run_retriever(config, entry);
    pending.fork_failed_at_ms = 0;
    // Fails harmlessly once the child has made its group itself or has exec'd.
    setpgid(child, child);
    unique_fd pidfd = open_child(child);
    log_event(config, sev_debug, "Spawned process %u to retrieve configuration",
              static_cast<unsigned>(child));
    mark_started(pending, *at, std::move(pidfd), child);
  }
}

void dispatch_retrievals(const watch_config& config, pending_changes& pending) noexcept {
  note_ended(config, pending);
  enforce_deadlines(config, pending);
  start_queued(config, pending);
}

}  // namespace brantwick

#include "retrieve/dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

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
  if (setpgid(0, 0) != 0) _exit(0);
  // In the foreground the daemon's own streams go to the service manager's
  // journal, which is no retriever's to write into.
  if (config.foreground && !streams_to_null()) _exit(0);
  const char* program = config.retriever ? config.retriever->c_str() : "";
  log_event(config, sev_debug, "Executing '%s' to retrieve configuration", program);
  // The daemon ignores SIGCHLD so that the kernel reaps its children, and
  // blocks the signals it acts on outside its wait: a retriever that inherited
  // either would lose its children's exit statuses or could not be stopped.
  reset_signals_for_exec();
  execl(program, program, entry.device->c_str(),
        entry.detail ? entry.detail->c_str() : static_cast<const char*>(nullptr),
        static_cast<const char*>(nullptr));
  log_event(config, sev_critical, "Failed to execute '%s': %m", program);
  _exit(0);
}

// A descriptor of the child just forked, or none when it cannot be had or no
// longer names that child: the kernel reaps an ended child at once, and its pid
// may then be handed on. The place is then watched through the pid.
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

// Whether a child watched through its pid only has ended: once reaped it is no
// child of ours, whoever holds its pid now.
bool child_gone(pid_t child) noexcept {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
}

}  // namespace

std::optional<queued_at> next_to_start(pending_changes& pending) noexcept {
  if (pending.running.count >= max_retrievals) return std::nullopt;
  change_notice* before = &pending.head;
  for (change_notice* entry = before->next.get(); entry;
       before = entry, entry = entry->next.get()) {
    if (!is_retrieving(pending.running, *entry->device, entry->hash))
      return queued_at{before, entry};
  }
  return std::nullopt;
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
  add_retrieval(pending.running, std::move(c));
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

}  // namespace

std::int64_t enforce_deadlines(const watch_config& config,
                               pending_changes& pending) noexcept {
  const std::int64_t now = monotonic_ms();
  std::int64_t next = INT64_MAX;
  running_retrievals& running = pending.running;
  for (std::size_t i = 0; i < running.count; ++i) {
    running_retrievals::child& c = running.children[i];
    if (c.killed) continue;
    switch (plan_deadline(c.started_ms, c.terminated_ms, config.deadline, now)) {
      case deadline_step::none:
        break;
      case deadline_step::terminate:
        if (!still_running(c)) break;
        kill(-c.pid, SIGTERM);
        c.terminated_ms = now;
        log_event(config, sev_warning,
                  "Retrieval of '%s' by process %u ran longer than %u seconds: ending it",
                  c.device ? c.device->c_str() : "", static_cast<unsigned>(c.pid),
                  config.deadline);
        break;
      case deadline_step::kill:
        if (still_running(c)) kill(-c.pid, SIGKILL);
        c.killed = true;
        break;
    }
    if (!c.killed) {
      const std::int64_t due =
          next_deadline_ms(c.started_ms, c.terminated_ms, config.deadline);
      if (due < next) next = due;
    }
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
    note_ended(pending);
  }
}

}  // namespace

void end_all_retrievals(pending_changes& pending) noexcept {
  running_retrievals& running = pending.running;
  note_ended(pending);
  for (std::size_t i = 0; i < running.count; ++i)
    if (still_running(running.children[i])) kill(-running.children[i].pid, SIGTERM);
  wait_for_ends(pending, stop_grace_ms);
  for (std::size_t i = 0; i < running.count; ++i)
    if (still_running(running.children[i])) kill(-running.children[i].pid, SIGKILL);
  // SIGKILL cannot be refused, but takes its moment on a busy host.
  wait_for_ends(pending, stop_grace_ms);
}

bool note_ended(pending_changes& pending) noexcept {
  running_retrievals& running = pending.running;
  std::size_t freed = 0;
  for (std::size_t i = running.count; i-- > 0;) {
    if (!running.children[i].pidfd && child_gone(running.children[i].pid)) {
      end_retrieval(running, i);
      ++freed;
    }
  }
  const std::size_t before = running.count;
  collect_ended(running);
  freed += before - running.count;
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
  for (;;) {
    if (pending.forks_held && pending.fork_tries == 0) return;
    const std::optional<queued_at> at = next_to_start(pending);
    if (!at) return;
    const change_notice& entry = *at->entry;
    const char* path = entry.file && entry.file->path ? entry.file->path->c_str() : "";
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
  note_ended(pending);
  enforce_deadlines(config, pending);
  start_queued(config, pending);
}

}  // namespace brantwick

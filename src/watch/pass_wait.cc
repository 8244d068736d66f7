#include "watch/pass_wait.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/daemon_signals.h"
#include "common/monotonic_clock.h"
#include "retrieve/dispatch.h"
#include "watch/metrics_keeping.h"

namespace brantwick {

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The longest wait of an interval of 0 when nothing changes.
constexpr auto idle_pass_wait = std::chrono::seconds(1);
// How often a retrieval known only by its pid is looked at.
constexpr auto pid_check_wait = std::chrono::milliseconds(100);

timespec as_timespec(nanoseconds span) noexcept {
  const auto count = span.count();
  return timespec{static_cast<time_t>(count / 1'000'000'000),
                  static_cast<long>(count % 1'000'000'000)};
}

}  // namespace

void wait_for_next_pass(const watch_config& config, pending_changes& pending,
                        change_watch& watch, state_keeper& state, metrics_keeper& metrics,
                        service_status& status) noexcept {
  const bool until_change = config.interval == 0;
  const clock_type::time_point deadline =
      clock_type::now() + (until_change
                               ? nanoseconds(idle_pass_wait)
                               : nanoseconds(std::chrono::seconds(config.interval)));
  if (stop_requested()) return;
  // A check asked for looks at every file, as at other intervals.
  if (take_check_request()) {
    watch.events_lost = true;
    return;
  }
  const bool watching = until_change && watch.fd;

  // A pass that could not dispatch (its file missing) still starts the queue.
  start_queued(config, pending);
  for (;;) {
    pollfd fds[1 + max_retrievals];
    nfds_t count = 0;
    if (watching) fds[count++] = pollfd{watch.fd.get(), POLLIN, 0};
    bool by_pid = false;
    for (std::size_t i = 0; i < pending.running.count; ++i) {
      const int pidfd = pending.running.children[i].pidfd.get();
      if (pidfd >= 0) {
        fds[count++] = pollfd{pidfd, POLLIN, 0};
      } else {
        by_pid = true;
      }
    }
    nanoseconds left = deadline - clock_type::now();
    if (left <= nanoseconds::zero()) return;
    if (by_pid && left > pid_check_wait) left = pid_check_wait;
    // A retrieval's deadline, a queued device's start, a state or metrics write,
    // or the service manager's status falls due within the wait, which keeps
    // its length.
    const std::int64_t due =
        std::min({enforce_deadlines(config, pending), next_start_ms(pending),
                  keep_state(config, pending, state, false),
                  keep_metrics(config, pending, metrics, false),
                  follow_status(config, status, pending, false)});
    if (due != INT64_MAX) {
      const nanoseconds until_due =
          std::chrono::milliseconds(std::max<std::int64_t>(due - monotonic_ms(), 0) + 1);
      if (until_due < left) left = until_due;
    }
    const timespec timeout = as_timespec(left);
    // The daemon's signals are let in for the wait alone.
    const int ready = ppoll(fds, count, &timeout, &wait_signal_mask());
    if (ready < 0 && errno == EINTR) {
      if (stop_requested()) return;
      if (take_check_request()) {
        watch.events_lost = true;
        return;
      }
      if (take_status_request()) report_status(config, pending);
    } else if (ready < 0) {
      // Without its descriptors the wait still keeps its length.
      const timespec pause = as_timespec(left < pid_check_wait ? left : pid_check_wait);
      nanosleep(&pause, nullptr);
    } else if (watching && (fds[0].revents & POLLIN) && take_events(watch)) {
      return;
    }
    // Ended retrievals free places; settled and retried devices fall due.
    note_ended(config, pending);
    start_queued(config, pending);
  }
}

}  // namespace brantwick

#include "watch/pass_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "common/daemon_signals.h"
#include "common/monotonic_clock.h"
#include "common/text.h"
#include "common/unique_fd.h"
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

constexpr std::uint32_t file_events =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A watch on the directory sees the file appear, be renamed away or replaced;
// not writes, which the file's own watch sees: a neighbour written to all the
// time would otherwise wake every wait.
constexpr std::uint32_t directory_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR;
// A renamed file that is followed is still written to until its writer reopens.
constexpr std::uint32_t followed_events = IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF;

using file_status = pass_snapshot::file_status;

std::string_view base_name(const std::string& path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

// A file whose watches cannot be added (the host's limit reached) is still
// looked at when the wait ends, after a second.
unique_fd set_watches(pass_snapshot& snapshot) noexcept {
  unique_fd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return fd;
  snapshot.directory_wd_count = 0;
  if (snapshot.directories && !snapshot.directories->empty()) {
    snapshot.directory_wds.reset(new (std::nothrow) int[snapshot.directories->size()]);
    // Without room for them, a new file is found at the next pass, a second on.
    if (snapshot.directory_wds) {
      for (const std::string& d : *snapshot.directories)
        snapshot.directory_wds[snapshot.directory_wd_count++] =
            inotify_add_watch(fd.get(), d.c_str(), directory_events);
    }
  }
  for (std::size_t i = 0; i < snapshot.count; ++i) {
    file_status& w = snapshot.files[i];
    w.directory_wd = -1;
    try {
      w.directory_wd = inotify_add_watch(fd.get(), directory_of(*w.file->path).c_str(),
                                         directory_events);
    } catch (const std::bad_alloc&) {
      // Without room for the name the file alone is watched.
    }
    w.file_wd = inotify_add_watch(fd.get(), w.file->path->c_str(), file_events);
    for (std::size_t f = 0; f < max_followed; ++f)
      w.followed_wd[f] =
          f < w.file->followed_count
              ? inotify_add_watch(fd.get(), w.file->followed[f].path.c_str(),
                                  followed_events)
              : -1;
  }
  return fd;
}

bool same_status(const file_status& a, const file_status& b) noexcept {
  if (a.present != b.present) return false;
  if (!a.present) return true;
  const struct stat& x = a.status;
  const struct stat& y = b.status;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_size == y.st_size &&
         x.st_mode == y.st_mode && x.st_mtim.tv_sec == y.st_mtim.tv_sec &&
         x.st_mtim.tv_nsec == y.st_mtim.tv_nsec && x.st_ctim.tv_sec == y.st_ctim.tv_sec &&
         x.st_ctim.tv_nsec == y.st_ctim.tv_nsec;
}

bool changed_since(const pass_snapshot& before) noexcept {
  for (std::size_t i = 0; i < before.count; ++i) {
    file_status now;
    now.present = ::stat(before.files[i].file->path->c_str(), &now.status) == 0;
    if (!same_status(before.files[i], now)) return true;
  }
  return false;
}

// Whether an event concerns a watched file: anything on the file itself, and on
// its directory what happened under its name or to the directory.
bool concerns_watched(const pass_snapshot& watch, const inotify_event& event) noexcept {
  if (event.mask & IN_Q_OVERFLOW) return true;
  for (std::size_t i = 0; i < watch.directory_wd_count; ++i)
    if (event.wd == watch.directory_wds[i]) return true;
  for (std::size_t i = 0; i < watch.count; ++i) {
    const file_status& w = watch.files[i];
    if (event.wd == w.file_wd) return true;
    if (std::any_of(std::begin(w.followed_wd), std::end(w.followed_wd),
                    [&](int wd) { return wd >= 0 && event.wd == wd; }))
      return true;
    if (event.wd != w.directory_wd) continue;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return true;
    if (event.len != 0 && std::string_view(event.name) == base_name(*w.file->path))
      return true;
  }
  return false;
}

// Reads every queued event; true if one concerns a watched file.
bool drain_events(int fd, const pass_snapshot& watch) noexcept {
  alignas(inotify_event) char buffer[16 * 1024];
  bool concerned = false;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return concerned || (got < 0 && errno != EAGAIN);
    for (ssize_t at = 0; at < got;) {
      // The kernel pads each name so that the next event is aligned.
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      concerned = concerned || concerns_watched(watch, *event);
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  }
}

timespec as_timespec(nanoseconds span) noexcept {
  const auto count = span.count();
  return timespec{static_cast<time_t>(count / 1'000'000'000),
                  static_cast<long>(count % 1'000'000'000)};
}

}  // namespace

void take_snapshot(const watch_config& config, pass_snapshot& snapshot) noexcept {
  snapshot.directories = &config.pattern_directories;
  if (!snapshot.files || snapshot.generation != config.watch_list_generation) {
    // Taken anew only when the patterns' matches changed the watch list.
    snapshot.files.reset();
    snapshot.count = 0;
    snapshot.generation = config.watch_list_generation;
    std::size_t count = 0;
    for (const watched_file* file = config.watch_head.next.get(); file;
         file = file->next.get())
      ++count;
    if (count == 0) return;
    snapshot.files.reset(new (std::nothrow) file_status[count]);
    if (!snapshot.files) return;
    std::size_t i = 0;
    for (const watched_file* file = config.watch_head.next.get(); file;
         file = file->next.get())
      snapshot.files[i++].file = file;
    snapshot.count = count;
  }
  for (std::size_t i = 0; i < snapshot.count; ++i) {
    file_status& s = snapshot.files[i];
    s.present = ::stat(s.file->path->c_str(), &s.status) == 0;
  }
}

void wait_for_next_pass(const watch_config& config, pending_changes& pending,
                        pass_snapshot& before, state_keeper& state,
                        metrics_keeper& metrics, service_status& status) noexcept {
  const bool until_change = config.interval == 0;
  const clock_type::time_point deadline =
      clock_type::now() + (until_change
                               ? nanoseconds(idle_pass_wait)
                               : nanoseconds(std::chrono::seconds(config.interval)));
  unique_fd watch;
  if (stop_requested() || take_check_request()) return;
  if (until_change) {
    watch = set_watches(before);
    if (watch && changed_since(before)) return;
  }

  // A pass that could not dispatch (its file missing) still starts the queue.
  start_queued(config, pending);
  for (;;) {
    pollfd fds[1 + max_retrievals];
    nfds_t count = 0;
    if (watch) fds[count++] = pollfd{watch.get(), POLLIN, 0};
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
      if (stop_requested() || take_check_request()) return;
      if (take_status_request()) report_status(config, pending);
    } else if (ready < 0) {
      // Without its descriptors the wait still keeps its length.
      const timespec pause = as_timespec(left < pid_check_wait ? left : pid_check_wait);
      nanosleep(&pause, nullptr);
    } else if (watch && (fds[0].revents & POLLIN) && drain_events(watch.get(), before)) {
      return;
    }
    // Ended retrievals free places; settled and retried devices fall due.
    note_ended(config, pending);
    start_queued(config, pending);
  }
}

}  // namespace brantwick

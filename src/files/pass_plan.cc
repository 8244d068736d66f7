#include "files/pass_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "files/rotation.h"

namespace brantwick {

namespace {

// The warnings about a file that may last, one slot each in warned_at_ms.
enum class file_warning { stat_failed, unopenable, not_regular, position };

// Whether a warning is to be logged: the first time, then at most once a minute
// while it lasts; a pass without any warning starts again.
bool warning_due(watched_file& file, file_warning kind, std::int64_t now_ms) noexcept {
  file.warned_in_pass = true;
  return report_due(file.warned_at_ms[static_cast<int>(kind)], now_ms);
}

// Now by the wall clock, less one tick of the coarse clock that stamps files:
// one made just after this may carry a time up to a tick before it.
std::int64_t wall_clock_before_ns() noexcept {
  const int saved_errno = errno;
  timespec now{};
  timespec tick{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) tick = {0, 10'000'000};
  errno = saved_errno;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec -
         (static_cast<std::int64_t>(tick.tv_sec) * 1'000'000'000 + tick.tv_nsec);
}

file_look look_of(file_change change) noexcept {
  switch (change) {
    case file_change::replaced:
    case file_change::reborn:
      return file_look::rotated;
    case file_change::truncated:
    case file_change::regrown:
      return file_look::truncated;
    case file_change::unchanged:
    case file_change::appended:
    case file_change::not_regular:
      break;
  }
  return file_look::quiet;
}

// Decides on `seen` against what is known of the file: moves the reading to
// where it starts and takes the file seen as the one known. False when it is
// no regular file, which is not read.
bool classify(watched_file& file, const file_observation& seen, std::int64_t now_ms,
              file_look& look, predecessor& finish) noexcept {
  const read_plan plan = plan_reading(known_state(file), seen);
  if (plan.change == file_change::not_regular) {
    // A FIFO or a device could block the daemon or never end. A pattern's
    // matches are regular files: another is passed over without a word.
    look = !file.pattern && warning_due(file, file_warning::not_regular, now_ms)
               ? file_look::not_regular
               : file_look::quiet;
    return false;
  }
  // A pattern's file seen for the first time is no rotation: ten thousand of
  // them at a start would each say so.
  const bool first_sight = file.inode == 0 && file.pattern != nullptr;
  look = first_sight ? file_look::quiet : look_of(plan.change);
  finish = plan.finish_first;
  file.offset = plan.start;
  adopt_identity(file, seen);
  return true;
}

// Each followed predecessor as it stands now; those that grew are opened for
// their read.
void look_at_followed(watched_file& file, pass_plan& plan, pass_looks& looks) noexcept {
  looks.followed_count = file.followed_count;
  for (std::size_t i = 0; i < file.followed_count; ++i) {
    followed_file& f = file.followed[i];
    struct stat status {};
    unique_fd fd = find_followed(file, f, status);
    followed_observation seen;
    seen.found = static_cast<bool>(fd);
    seen.size = seen.found ? status.st_size : 0;
    seen.tail_hash = seen.found && f.offset != 0 && seen.size >= f.offset
                         ? tail_hash(fd.get(), f.offset)
                         : 0;
    looks.followed[i] = plan_following(f, seen, plan.now_ms);
    looks.followed_first_read[i] = !f.rest_announced;
    if (looks.followed[i] == follow_step::wait) ++f.quiet_passes;
    if (looks.followed[i] == follow_step::read) plan.followed_fd[i] = std::move(fd);
  }
}

// The path, then the file opened under it, which may have been replaced or
// truncated since the status query; and the predecessor a rotation left.
void look_at_file(watched_file& file, pass_plan& plan, pass_looks& looks) noexcept {
  const char* path = file.path->c_str();
  const known_file before = known_state(file);
  predecessor by_status = predecessor::none;
  struct stat status {};
  // A pattern's file is a regular file under its name: a link put in its place
  // is passed over, as the pattern's look for files passes it over.
  if ((file.pattern ? ::lstat(path, &status) : ::stat(path, &status)) != 0) {
    plan.status_errno = errno;
    file.offset = 0;
    // A pattern's file that is gone is let go, never warned about.
    if (!file.pattern && warning_due(file, file_warning::stat_failed, plan.now_ms))
      looks.by_status = file_look::stat_failed;
  } else if (!classify(file, observe_status(status), plan.now_ms, looks.by_status,
                       by_status)) {
    return;
  }

  // A file that rotation makes from here on is not the one this pass reads.
  plan.opened_wall_ns = wall_clock_before_ns();
  // Non-blocking, so that a FIFO put in the file's place cannot hold up the open.
  unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                (file.pattern ? O_NOFOLLOW : 0)));
  if (!fd) {
    plan.open_errno = errno;
    const bool gone = file.pattern && (errno == ENOENT || errno == ELOOP);
    if (!gone && warning_due(file, file_warning::unopenable, plan.now_ms))
      looks.by_open = file_look::unopenable;
    return;
  }
  file_observation seen;
  if (observe_file(fd.get(), known_state(file), seen)) {
    predecessor by_open = predecessor::none;
    if (!classify(file, seen, plan.now_ms, looks.by_open, by_open)) return;
    const known_file after = known_state(file);
    const bool moved = after.inode != before.inode || after.device != before.device;
    // A file followed as renamed may be the watched one again.
    for (std::size_t i = 0; moved && i < file.followed_count; ++i)
      looks.followed_is_watched[i] =
          file.followed[i].device == file.device && file.followed[i].inode == file.inode;
    const predecessor finish = predecessor_to_finish(before, after, by_status, by_open);
    if (finish != predecessor::none) {
      struct stat found {};
      plan.predecessor_fd =
          find_predecessor(file, before, finish, plan.predecessor, found, plan.now_ms);
      looks.predecessor_found = static_cast<bool>(plan.predecessor_fd);
      looks.predecessor_has_rest =
          looks.predecessor_found && found.st_size > before.reached;
      // A copy is complete when made; only a renamed file is still written to.
      looks.predecessor_followed =
          looks.predecessor_found && finish == predecessor::renamed;
      plan.predecessor_followed = looks.predecessor_followed;
    }
    // Renamed away, perhaps more than once since the last pass: what the
    // rotations in between left beside it is read before the file.
    if (finish == predecessor::renamed) {
      plan.sibling_count = find_unseen_siblings(file, before, plan.now_ms, plan.sibling);
      looks.sibling_count = plan.sibling_count;
      for (std::size_t i = 0; i < plan.sibling_count; ++i)
        looks.sibling_has_bytes[i] = plan.sibling[i].size > 0;
    }
    if (moved) note_location(file, fd.get());
  }
  looks.file_opened = true;
  plan.file_opened = true;
  plan.file_fd = std::move(fd);
}

}  // namespace

void plan_file_pass(watched_file& file, std::int64_t now_ms, pass_plan& plan) noexcept {
  plan.now_ms = now_ms;
  file.warned_in_pass = false;
  pass_looks looks;
  look_at_followed(file, plan, looks);
  look_at_file(file, plan, looks);
  plan.outline = compose_pass(looks);
}

read_work work_of(const watched_file& file, const pass_plan& plan,
                  const pass_step& step) noexcept {
  switch (step.kind) {
    case step_kind::read_followed:
      return {plan.followed_fd[step.index].get(), file.followed[step.index].offset};
    case step_kind::read_predecessor:
      return {plan.predecessor_fd.get(), plan.predecessor.offset};
    case step_kind::read_sibling:
      return {plan.sibling[step.index].fd.get(), 0};
    default:
      return {plan.file_fd.get(), file.offset,
              file.nuls_from == file.offset ? file.nuls_to : 0};
  }
}

void tell_step(const watch_config& config, const watched_file& file,
               const pass_plan& plan, const pass_step& step) noexcept {
  const char* path = file.path->c_str();
  switch (step.kind) {
    case step_kind::let_go:
      // Said, since its lines from now on are not read.
      log_event(config, sev_debug, "Done with rotated log file '%s'",
                file.followed[step.index].path.c_str());
      break;
    case step_kind::announce_rest:
      log_event(config, sev_info, "Reading the rest of rotated log file '%s'",
                step.index == predecessor_step_index
                    ? plan.predecessor.path.c_str()
                    : file.followed[step.index].path.c_str());
      break;
    case step_kind::announce_sibling:
      log_event(config, sev_info, "Reading the rest of rotated log file '%s'",
                plan.sibling[step.index].file.path.c_str());
      break;
    case step_kind::stat_failed:
      errno = plan.status_errno;
      log_event(config, sev_warning,
                "Unable to stat file '%s': %m (unnecessary config check-ins may result)",
                path);
      break;
    case step_kind::not_regular:
      log_event(config, sev_warning, "Log file '%s' is not a regular file", path);
      break;
    case step_kind::unopenable:
      errno = plan.open_errno;
      log_event(config, sev_warning, "Log file '%s' is un-openable: %m", path);
      break;
    case step_kind::rotated:
      log_event(config, sev_info, "Log file '%s' has rotated", path);
      break;
    case step_kind::truncated:
      log_event(config, sev_info, "Log file '%s' has been truncated", path);
      break;
    case step_kind::read_followed:
    case step_kind::read_predecessor:
    case step_kind::read_sibling:
    case step_kind::read_file:
      break;
  }
}

void tell_position_lost(const watch_config& config, watched_file& file) noexcept {
  if (warning_due(file, file_warning::position, monotonic_ms()))
    log_event(config, sev_warning,
              "Unable to set position on file '%s': %m (unnecessary config check-ins "
              "may result)",
              file.path->c_str());
  file.offset = 0;
}

void record_read(watched_file& file, pass_plan& plan, const pass_step& step,
                 std::optional<off_t> reached) noexcept {
  switch (step.kind) {
    case step_kind::read_followed: {
      followed_file& f = file.followed[step.index];
      const bool grew = reached && *reached > f.offset;
      if (reached) {
        f.offset = *reached;
        f.tail_hash = tail_hash(plan.followed_fd[step.index].get(), f.offset);
      }
      if (grew) {
        f.quiet_passes = 0;
        f.grown_at_ms = plan.now_ms;
      } else {
        ++f.quiet_passes;
      }
      break;
    }
    case step_kind::read_predecessor:
      if (reached) {
        plan.predecessor.offset = *reached;
        plan.predecessor.tail_hash = tail_hash(plan.predecessor_fd.get(), *reached);
      }
      break;
    case step_kind::read_sibling:
      if (reached) {
        found_sibling& sibling = plan.sibling[step.index];
        sibling.file.offset = *reached;
        sibling.file.tail_hash = tail_hash(sibling.fd.get(), *reached);
      }
      break;
    case step_kind::read_file:
      record_file_read(file, plan.file_fd.get(), reached);
      break;
    default:
      break;
  }
}

void record_nuls_reached(watched_file& file, off_t nuls_to) noexcept {
  file.nuls_from = file.offset;
  file.nuls_to = nuls_to;
}

void record_file_read(watched_file& file, int fd, std::optional<off_t> reached) noexcept {
  file.offset = reached.value_or(0);
  file.reached = file.offset;
  file.tail_hash = tail_hash(fd, file.offset);
}

void settle_pass(watched_file& file, pass_plan& plan) noexcept {
  const pass_outline& outline = plan.outline;
  for (std::size_t s = 0; s < outline.count; ++s) {
    const pass_step& step = outline.steps[s];
    if (step.kind == step_kind::announce_sibling)
      plan.sibling[step.index].file.rest_announced = true;
    if (step.kind != step_kind::announce_rest) continue;
    if (step.index == predecessor_step_index)
      plan.predecessor.rest_announced = true;
    else
      file.followed[step.index].rest_announced = true;
  }
  for (std::size_t i = file.followed_count; i-- > 0;)
    if (outline.let_go[i]) forget_followed(file, i);
  // Without room for it, what its writer adds before reopening is not read.
  if (plan.predecessor_followed && file.followed_count < max_followed &&
      make_followed_room(file))
    file.followed[file.followed_count++] = std::move(plan.predecessor);
  // Newer than the predecessor, they follow it; those that find no room are
  // read once, like a copy.
  for (std::size_t i = 0; i < plan.sibling_count; ++i)
    if (file.followed_count < max_followed && make_followed_room(file))
      file.followed[file.followed_count++] = std::move(plan.sibling[i].file);
  if (plan.file_opened) file.last_read_ns = plan.opened_wall_ns;
  // Read without a warning: a failure that comes back is told at once.
  if (plan.file_opened && !file.warned_in_pass)
    std::fill(std::begin(file.warned_at_ms), std::end(file.warned_at_ms), 0);
}

}  // namespace brantwick

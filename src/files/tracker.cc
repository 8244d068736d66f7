/*
 * Decides how a watched file changed since the last pass, whether each followed predecessor is
 * read, waited on or let go, and in what order one pass speaks and reads. observe_file and
 * observe_status turn a look at the file into a file_observation; plan_reading and plan_following
 * turn observations into plans; predecessor_to_finish reconciles the plan from the path's status
 * with the plan from the opened file; compose_pass lays out the steps. tail_hash and birth_time
 * supply the fingerprints that tell a rewritten or recreated file from an appended one.
 */
#include "files/tracker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/text.h"

namespace brantwick {

// With AT_EMPTY_PATH and an empty path, statx queries `fd` itself. A failed call, or a file system
// that leaves STATX_BTIME out of the returned mask, gives 0. Otherwise nanoseconds: 2 s and 5 ns
// give 2000000005.
std::int64_t birth_time(int fd) noexcept {
  struct statx extended {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) != 0 ||
      (extended.stx_mask & STATX_BTIME) == 0)
    return 0;
  return static_cast<std::int64_t>(extended.stx_btime.tv_sec) * 1'000'000'000 +
         extended.stx_btime.tv_nsec;
}

known_file known_state(const watched_file& file) noexcept {
  return {file.device, file.inode, file.birth, file.offset, file.reached, file.tail_hash};
}

// The checks run in this order, so the first that matches wins. A non-regular file keeps its
// offset. A file never seen is replaced with nothing to finish. Birth times are compared only when
// both are known. The hash is compared only when the file's bytes were read, which only
// observe_file does. Example: offset 100 and size 80 give truncated, start 0, copied. Size 150
// with a matching hash gives appended from 100.
read_plan plan_reading(const known_file& known, const file_observation& seen) noexcept {
  if (!seen.regular) return {file_change::not_regular, known.offset, predecessor::none};
  if (known.inode == 0) return {file_change::replaced, 0, predecessor::none};
  if (seen.inode != known.inode || seen.device != known.device)
    return {file_change::replaced, 0, predecessor::renamed};
  if (seen.birth != 0 && known.birth != 0 && seen.birth != known.birth)
    return {file_change::reborn, 0, predecessor::none};
  if (seen.size < known.offset) return {file_change::truncated, 0, predecessor::copied};
  if (known.offset != 0 && seen.bytes_checked && seen.tail_hash != known.tail_hash)
    return {file_change::regrown, 0, predecessor::copied};
  if (seen.size == known.offset)
    return {file_change::unchanged, known.offset, predecessor::none};
  return {file_change::appended, known.offset, predecessor::none};
}

// Here quiet_passes + 1 counts this pass. Example: quiet_passes 1 and grown_at_ms 1000 at now 6000
// give 2 >= 2 and 5000 >= 5000, so forget; at now 5999 the answer is wait.
follow_step plan_following(const followed_file& known, const followed_observation& seen,
                           std::int64_t now_ms) noexcept {
  if (!seen.found || seen.size < known.offset) return follow_step::forget;
  // Other bytes before the offset: emptied and written anew, not appended to.
  if (known.offset != 0 && seen.tail_hash != known.tail_hash) return follow_step::forget;
  if (seen.size > known.offset) return follow_step::read;
  if (known.quiet_passes + 1 >= quiet_passes_to_forget &&
      now_ms - known.grown_at_ms >= quiet_ms_to_forget)
    return follow_step::forget;
  return follow_step::wait;
}

predecessor predecessor_to_finish(const known_file& before, const known_file& after,
                                  predecessor by_status, predecessor by_open) noexcept {
  // The status plan wins. The open plan is used only when the status plan named none, such as
  // after a failed status query.
  predecessor finish = by_status != predecessor::none ? by_status : by_open;
  const bool same_file = after.inode == before.inode && after.device == before.device;
  // Renamed back to the known inode between status and open: no other file.
  if (finish == predecessor::renamed && after.inode == before.inode)
    return predecessor::none;
  // Another file now: only a renamed one is left to finish; a copy is not
  // looked for.
  if (!same_file && finish != predecessor::renamed) return predecessor::none;
  // Example: the status plan said copied, but the opened file has another inode. The result is
  // none.
  return finish;
}

namespace {

// Steps beyond max_pass_steps are dropped without a word.
void add_step(pass_outline& outline, step_kind kind, std::size_t index = 0) noexcept {
  if (outline.count < max_pass_steps) outline.steps[outline.count++] = {kind, index};
}

void add_look(pass_outline& outline, file_look look) noexcept {
  switch (look) {
    case file_look::quiet:
      return;
    case file_look::rotated:
      return add_step(outline, step_kind::rotated);
    case file_look::truncated:
      return add_step(outline, step_kind::truncated);
    case file_look::stat_failed:
      return add_step(outline, step_kind::stat_failed);
    case file_look::not_regular:
      return add_step(outline, step_kind::not_regular);
    case file_look::unopenable:
      return add_step(outline, step_kind::unopenable);
  }
}

}  // namespace

// Followed entries past max_followed are ignored. A forgotten one gets a let_go step. A read one
// gets its read, with announce_rest first when followed_first_read is set.
pass_outline compose_pass(const pass_looks& looks) noexcept {
  pass_outline outline;
  const std::size_t count = std::min(looks.followed_count, max_followed);
  for (std::size_t i = 0; i < count; ++i) {
    switch (looks.followed[i]) {
      case follow_step::forget:
        add_step(outline, step_kind::let_go, i);
        outline.let_go[i] = true;
        break;
      case follow_step::read:
        if (looks.followed_first_read[i]) add_step(outline, step_kind::announce_rest, i);
        add_step(outline, step_kind::read_followed, i);
        break;
      case follow_step::wait:
        break;
    }
    // This one is only marked let go; no step tells of it.
    if (looks.followed_is_watched[i]) outline.let_go[i] = true;
  }
  add_look(outline, looks.by_status);
  add_look(outline, looks.by_open);
  // Nothing opened means no predecessor, sibling or file read this pass.
  if (!looks.file_opened) return outline;
  if (looks.predecessor_found) {
    if (looks.predecessor_has_rest) {
      add_step(outline, step_kind::announce_rest, predecessor_step_index);
      add_step(outline, step_kind::read_predecessor, predecessor_step_index);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) kept += outline.let_go[i] ? 0 : 1;
    // kept equals max_followed only when none was let go, so the loop below stops at index 0.
    if (looks.predecessor_followed && kept == max_followed) {
      // One more than may be followed: the oldest goes.
      std::size_t oldest = 0;
      while (outline.let_go[oldest]) ++oldest;
      add_step(outline, step_kind::let_go, oldest);
      outline.let_go[oldest] = true;
    }
  }
  // Between the known file and the one under its name now: their lines came
  // after the first's and before the second's.
  const std::size_t siblings = std::min(looks.sibling_count, max_followed);
  for (std::size_t i = 0; i < siblings; ++i) {
    // Siblings without bytes are skipped silently; the rest are announced and read in the order
    // given.
    if (!looks.sibling_has_bytes[i]) continue;
    add_step(outline, step_kind::announce_sibling, i);
    add_step(outline, step_kind::read_sibling, i);
  }
  // The watched file is always read last, after everything written before it.
  add_step(outline, step_kind::read_file);
  return outline;
}

std::uint64_t tail_hash(int fd, off_t offset) noexcept {
  char bytes[tail_check_size];
  // The window ends at `offset`. Offset 10000 reads bytes 5904 to 9999; offset 100 reads bytes 0
  // to 99.
  const off_t start = offset > tail_check_size ? offset - tail_check_size : 0;
  const ssize_t got = pread(fd, bytes, static_cast<std::size_t>(offset - start), start);
  // A short read or an error gives 0.
  if (got != offset - start) return 0;
  return hash_text(std::string_view(bytes, static_cast<std::size_t>(got)));
}

// When fstat fails, `seen` is left untouched.
bool observe_file(int fd, const known_file& known, file_observation& seen) noexcept {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  seen.regular = S_ISREG(status.st_mode);
  seen.device = status.st_dev;
  seen.inode = status.st_ino;
  seen.size = status.st_size;
  seen.birth = seen.regular ? birth_time(fd) : 0;
  // Only a file as long as the known offset can hold the bytes read before it.
  seen.bytes_checked = seen.regular && known.offset != 0;
  // A file shorter than the known offset gets no hash, since plan_reading decides truncation on
  // the size first.
  seen.tail_hash =
      seen.bytes_checked && seen.size >= known.offset ? tail_hash(fd, known.offset) : 0;
  return true;
}

// bytes_checked stays false and birth stays 0, so a plan from this observation can never say
// reborn or regrown. Only the opened file can.
file_observation observe_status(const struct stat& status) noexcept {
  file_observation seen;
  seen.regular = S_ISREG(status.st_mode);
  seen.device = status.st_dev;
  seen.inode = status.st_ino;
  seen.size = status.st_size;
  return seen;
}

void adopt_identity(watched_file& known, const file_observation& seen) noexcept {
  const bool same = known.device == seen.device && known.inode == seen.inode;
  known.device = seen.device;
  known.inode = seen.inode;
  // Another file takes its birth even when that is 0. The same file seen without a birth, as
  // observe_status gives it, keeps the one it had.
  if (!same || seen.birth != 0) known.birth = seen.birth;
}

}  // namespace brantwick

/*
 * Decides when the metrics file is due, reduces a snapshot to a 64-bit fingerprint, and replaces
 * the file on disk without ever leaving it half written. metrics_write_due compares the
 * fingerprint with the one the keeper last recorded and spaces tries by the last attempt.
 * write_metrics_file writes a temporary sibling file and renames it over the path.
 */
#include "metrics/file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/unique_fd.h"

namespace brantwick {

std::int64_t metrics_write_due(const metrics_keeper& keeper, std::uint64_t fingerprint,
                               std::int64_t now_ms) noexcept {
  // An unchanged snapshot already on disk is never due; before the first write, any_written is
  // false, so even a fingerprint equal to the stored default still gets written.
  if (keeper.any_written && fingerprint == keeper.written) return INT64_MAX;
  if (keeper.attempted_at_ms == 0) return now_ms;
  // Spacing counts from the last attempt, so failed writes are spaced too: attempted at 10000 and
  // now 12000 gives 15000; now 16000 gives 16000.
  const std::int64_t next = keeper.attempted_at_ms + metrics_write_gap_ms;
  return next > now_ms ? next : now_ms;
}

std::uint64_t metrics_fingerprint(const metrics_snapshot& s) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  const auto mix = [&h](std::uint64_t v) {
    // Each step depends on the previous h, so the order in which figures are fed changes the
    // result.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  const daemon_figures& f = s.figures;
  for (const std::uint64_t v :
       {f.notices, f.notices_dropped, f.retrievals_started, f.retrievals_deadline,
        f.bytes_read, static_cast<std::uint64_t>(f.start_wall_ms),
        static_cast<std::uint64_t>(f.last_pass_wall_ms),
        static_cast<std::uint64_t>(f.last_success_wall_ms), s.log_messages_lost,
        s.queued_devices, s.retries_waiting, s.running_retrievals, s.watched_files})
    mix(v);
  for (const std::uint64_t v : f.retrievals_ended) mix(v);
  return h;
}

bool write_metrics_file(const char* path, const char* text, std::size_t size) noexcept {
  char temporary[PATH_MAX];
  // snprintf returns the length it needed, so a result of PATH_MAX or more means the ".XXXXXX"
  // suffix was cut off.
  if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >=
      static_cast<int>(sizeof temporary)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // mkostemp fills in the X characters and creates the file exclusively with mode 0600;
  // close-on-exec keeps forked children from inheriting it.
  unique_fd fd(mkostemp(temporary, O_CLOEXEC));
  if (!fd) return false;
  bool done = fchmod(fd.get(), 0644) == 0;
  for (std::size_t at = 0; done && at < size;) {
    const ssize_t n = write(fd.get(), text + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that stores nothing and reports no error still needs an errno for the caller, so
      // EIO is set.
      if (n == 0) errno = EIO;
      done = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  // release() hands the descriptor over so it is closed once; close is checked because a write
  // error can first appear there.
  if (done) done = close(fd.release()) == 0;
  if (done) done = rename(temporary, path) == 0;
  if (!done) {
    // unlink may overwrite errno, so the cause of the failure is kept for the caller.
    const int saved = errno;
    unlink(temporary);
    errno = saved;
  }
  return done;
}

}  // namespace brantwick

#include "watch/file_pass.h"

#include <sys/stat.h>

#include <optional>

#include "common/daemon_signals.h"
#include "common/monotonic_clock.h"
#include "common/proc_title.h"
#include "files/pass_plan.h"
#include "retrieve/dispatch.h"
#include "watch/read_work.h"

namespace brantwick {

namespace {

// Reads the file itself; one that cannot be positioned is read from its start.
std::optional<off_t> read_file_work(const watch_config& config, watched_file& file,
                                    read_work work, piece_reader& reader,
                                    pending_changes& pending) noexcept {
  std::optional<off_t> reached = read_work_through(config, file, work, reader, pending);
  if (reached) return reached;
  tell_position_lost(config, file);
  work.from = 0;
  work.nuls_to = 0;
  return read_work_through(config, file, work, reader, pending);
}

// A file reached by several names is read by the first of them in a pass; the
// others go on from where it stopped.
std::optional<file_key> skip_read_already(const read_books& books,
                                          read_work& work) noexcept {
  struct stat status {};
  if (fstat(work.fd, &status) != 0) return std::nullopt;
  const file_key key{status.st_dev, static_cast<std::uint64_t>(status.st_ino)};
  work.from = read_start(books, key, work.from, status.st_size);
  return key;
}

// What the file and its followed predecessors are known to as the pass leaves
// them, read now or not: a name found later for one of them goes on from there.
void note_known(read_books& books, const watched_file& file) noexcept {
  if (file.inode != 0) note_read(books, {file.device, file.inode}, file.offset);
  for (std::size_t i = 0; i < file.followed_count; ++i)
    note_read(books, {file.followed[i].device, file.followed[i].inode},
              file.followed[i].offset);
}

}  // namespace

void check_watched_file(const watch_config& config, watched_file& file,
                        piece_reader& reader, pending_changes& pending) noexcept {
  read_books books;
  check_watched_file(config, file, reader, pending, books);
}

void check_watched_file(const watch_config& config, watched_file& file,
                        piece_reader& reader, pending_changes& pending,
                        read_books& books) noexcept {
  set_proc_title("Checking logfile '%s'", file.path->c_str());
  bool read = false;
  {
    pass_plan plan;
    plan_file_pass(file, monotonic_ms(), plan);
    for (std::size_t s = 0; s < plan.outline.count; ++s) {
      const pass_step& step = plan.outline.steps[s];
      if (!is_read_step(step.kind)) {
        tell_step(config, file, plan, step);
        continue;
      }
      read_work work = work_of(file, plan, step);
      const std::optional<file_key> key = skip_read_already(books, work);
      const std::optional<off_t> reached =
          step.kind == step_kind::read_file
              ? read_file_work(config, file, work, reader, pending)
              : read_work_through(config, file, work, reader, pending);
      // Without room in the books a second name may read it again.
      if (key && reached) note_read(books, *key, *reached);
      record_read(file, plan, step, reached);
      if (step.kind == step_kind::read_file && reached)
        record_nuls_reached(file, nuls_reached(reader));
    }
    settle_pass(file, plan);
    note_known(books, file);
    read = plan.file_opened;
  }
  // A file that could not be read starts nothing; a stop starts nothing more.
  // What was read stays queued.
  if (read && !stop_requested()) dispatch_retrievals(config, pending);
}

void scan_new_lines(const watch_config& config, watched_file& file, int fd,
                    piece_reader& reader, pending_changes& pending) noexcept {
  const std::optional<off_t> reached =
      read_file_work(config, file, {fd, file.offset, 0}, reader, pending);
  record_file_read(file, fd, reached);
  if (reached) record_nuls_reached(file, nuls_reached(reader));
}

}  // namespace brantwick

/*
 * Saves and restores the daemon's progress: how far each watched and followed file was read, the
 * devices recently retrieved, and the queued and retrying devices still to retrieve. `write_state`
 * renders this through `state_writer` into a temporary file beside the state file, syncs it,
 * renames it over the state and syncs the directory. `read_state` takes the whole file, checks it
 * with `state_text_whole`, and `restore_state` walks its lines into the watch list and the pending
 * queue; if any step fails, everything is forgotten. `keep_state` uses a fingerprint of the
 * progress and the keeper's times to decide when a write is due.
 */
#include "state/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "retrieve/device_index.h"

namespace brantwick {

namespace {

// The device of the directory that holds `path`, or 0 when it cannot be had.
dev_t directory_device(std::string_view path) noexcept {
  char directory[directory_room];
  struct stat status {};
  if (!directory_name(path, directory)) return 0;
  return stat(directory, &status) == 0 ? status.st_dev : 0;
}

// A device number written when the file sat on its directory's device is taken
// as that directory's device now: a reboot may number devices anew.
dev_t current_device(std::uint64_t saved, std::uint64_t saved_directory,
                     std::string_view path) noexcept {
  // Example: saved device 2049 with saved directory device 2049 means the file sat on its
  // directory's device, so the directory's device now is used. 2049 with 2050 is kept as written.
  // A saved 0, as for a file never seen, stays 0, and so does the saved value when the directory
  // cannot be looked at.
  if (saved == 0 || saved != saved_directory) return static_cast<dev_t>(saved);
  const dev_t now = directory_device(path);
  return now != 0 ? now : static_cast<dev_t>(saved);
}

// The bytes of text field `index` of a checked line, valid until the next call.
std::string_view unescaped(const state_line& line, int index) noexcept {
  // One static buffer serves every call, so a view must be copied before the next call. A field
  // that will not unescape gives an empty view.
  static char bytes[max_state_text];
  const std::optional<std::size_t> size =
      unescape_state_text(line.text[index], bytes, sizeof bytes, line.version);
  return std::string_view(bytes, size.value_or(0));
}

// The copy can throw while this code is noexcept, so a failed allocation becomes ENOMEM and false.
bool take_text(const state_line& line, int index, std::string& out) noexcept {
  try {
    out.assign(unescaped(line, index));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

bool take_text(const state_line& line, int index,
               std::optional<std::string>& out) noexcept {
  if (!copy_text(out, unescaped(line, index), alloc_site::device_text)) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

watched_file* watched_by_path(watch_config& config, std::string_view path) noexcept {
  for (watched_file* file = config.watch_head.next.get(); file; file = file->next.get())
    if (file->path && *file->path == path) return file;
  return nullptr;
}

// Back to what a file never seen holds: read from its beginning.
void forget_file(watched_file& file) noexcept {
  file.device = 0;
  file.inode = 0;
  file.birth = 0;
  file.offset = 0;
  file.reached = 0;
  file.tail_hash = 0;
  file.last_read_ns = 0;
  file.location.clear();
  file.followed_count = 0;
  file.followed.reset();
}

// Used when a restore fails part way. Every watched file goes back to reading from its beginning
// and the pending changes are cleared, so nothing half restored is acted on.
void forget_all(watch_config& config, pending_changes& pending) noexcept {
  for (watched_file* file = config.watch_head.next.get(); file; file = file->next.get())
    forget_file(*file);
  clear_pending(pending);
}

// Numbers of a file line, in order: device, its directory's device, inode, birth, offset, reached,
// tail hash, last read in ns. Text 1 is the location, used instead of the path to find the
// directory when not empty. `followed_count` restarts at 0 because the followed lines after this
// one add them back.
bool restore_file(watched_file& file, const state_line& line) noexcept {
  const std::uint64_t* n = line.number;
  if (!take_text(line, 1, file.location)) return false;
  const std::string_view where = file.location.empty() ? std::string_view(*file.path)
                                                       : std::string_view(file.location);
  file.device = current_device(n[0], n[1], where);
  file.inode = n[2];
  file.birth = static_cast<std::int64_t>(n[3]);
  file.offset = static_cast<off_t>(n[4]);
  file.reached = static_cast<off_t>(n[5]);
  file.tail_hash = n[6];
  file.last_read_ns = static_cast<std::int64_t>(n[7]);
  file.followed_count = 0;
  return true;
}

// The count grows only once the slot is filled, so a failed path copy leaves the slot unused.
// Numbers: device, directory device, inode, birth, offset, tail hash. The time it grew is taken as
// now and its quiet passes restart.
bool restore_followed(watched_file& file, const state_line& line) noexcept {
  if (!make_followed_room(file)) {
    errno = ENOMEM;
    return false;
  }
  followed_file& f = file.followed[file.followed_count];
  if (!take_text(line, 0, f.path)) return false;
  const std::uint64_t* n = line.number;
  f.device = current_device(n[0], n[1], f.path);
  f.inode = n[2];
  f.birth = static_cast<std::int64_t>(n[3]);
  f.offset = static_cast<off_t>(n[4]);
  f.tail_hash = n[5];
  f.grown_at_ms = monotonic_ms();
  f.quiet_passes = 0;
  f.rest_announced = false;
  ++file.followed_count;
  return true;
}

// Text 0 is the device; text 1 is the detail when the line has one. Retry numbers are tries, due
// wall ms and first failure wall ms. A due time still ahead becomes a monotonic one. Example: due
// at wall 10 000 with wall now 4 000 leaves 6 000, so `due_ms` is monotonic now plus 6 000. A due
// of 0 or one already past, or one `wait_for_retry` does not take, leaves the entry queued at once
// with `due_ms` 0.
bool restore_entry(pending_changes& pending, const state_line& line,
                   const watched_file* file) noexcept {
  std::unique_ptr<change_notice> entry(new (std::nothrow) change_notice);
  if (!entry) {
    errno = ENOMEM;
    return false;
  }
  if (!take_text(line, 0, entry->device)) return false;
  if (line.has_detail && !take_text(line, 1, entry->detail)) return false;
  entry->file = file;
  entry->hash = hash_text(*entry->device);
  // A device whose retrieval was cut short by the stop and that was queued
  // again meanwhile: one retrieval covers both.
  if (change_notice* queued = find_queued(pending, *entry->device, entry->hash)) {
    // An entry already counting tries of its own keeps them.
    if (line.kind == state_line_kind::retry && queued->tries == 0) {
      queued->tries = static_cast<unsigned>(line.number[0]);
      queued->first_failed_wall_ms = static_cast<std::int64_t>(line.number[2]);
    }
    return true;
  }
  if (line.kind == state_line_kind::retry) {
    entry->tries = static_cast<unsigned>(line.number[0]);
    entry->first_failed_wall_ms = static_cast<std::int64_t>(line.number[2]);
    const std::int64_t due = static_cast<std::int64_t>(line.number[1]);
    const std::int64_t left = due == 0 ? 0 : due - wall_clock_ms();
    if (left > 0) {
      // A clock that jumped back does not hold a retry for longer than an hour.
      entry->due_ms = monotonic_ms() + std::min<std::int64_t>(left, retry_cap_ms);
      if (wait_for_retry(pending, entry)) return true;
      entry->due_ms = 0;
    }
  }
  append_notice(pending, std::move(entry));
  return true;
}

// Takes a whole state text into the files and the queue.
bool restore_state(watch_config& config, pending_changes& pending,
                   std::string_view text) noexcept {
  // The first line, the version, is passed over. The second is the key written from `hash_key`,
  // and `set_hash_key` puts it back before any device is hashed.
  state_walk walk{text};
  walk.next();
  const std::optional<state_line> key = walk.next();
  set_hash_key(key->number[0], key->number[1]);
  // The files of the state in their order, those not watched any more as null.
  std::size_t files = 0;
  std::unique_ptr<watched_file*[]> by_number;
  // A copy of the walk counts file lines first. Queue lines name their file by its position among
  // them, and this array maps each position to a watched file or to null.
  for (state_walk count = walk; const auto counted = count.next();)
    if (counted->kind == state_line_kind::file) ++files;
  if (files != 0) {
    by_number.reset(new (std::nothrow) watched_file*[files]);
    if (!by_number) {
      errno = ENOMEM;
      return false;
    }
  }
  std::size_t number = 0;
  watched_file* current = nullptr;
  while (const std::optional<state_line> line = walk.next()) {
    switch (line->kind) {
      case state_line_kind::file: {
        // A path no longer watched still takes its number, as null, so the numbering stays in step
        // with the writer's.
        current = watched_by_path(config, unescaped(*line, 0));
        // Named twice in a state: only the first counts.
        if (current != nullptr && current->inode != 0) current = nullptr;
        by_number[number++] = current;
        if (current != nullptr && !restore_file(*current, *line)) return false;
        break;
      }
      case state_line_kind::followed:
        // Followed lines belong to the latest file line and are dropped after one that maps to
        // null.
        if (current != nullptr && !restore_followed(*current, *line)) return false;
        break;
      case state_line_kind::known: {
        const std::string_view device = unescaped(*line, 0);
        const auto when = static_cast<std::int64_t>(line->number[0]);
        // Those too old to count are forgotten; the order stays the oldest first.
        if (wall_clock_ms() / 1000 - when < known_for_s &&
            !note_known(pending.known, device, hash_text(device), when)) {
          errno = ENOMEM;
          return false;
        }
        break;
      }
      case state_line_kind::queue:
      case state_line_kind::retry: {
        // -1 stands for no file. Any other number indexes the file lines in the order they came.
        const watched_file* file =
            line->file_number < 0
                ? nullptr
                : by_number[static_cast<std::size_t>(line->file_number)];
        if (!restore_entry(pending, *line, file)) return false;
        break;
      }
      case state_line_kind::version:
      case state_line_kind::key:
      case state_line_kind::end:
        break;
    }
  }
  return true;
}

// Whether `name` is one of the temporary files a write of the state `base`
// makes: the base, a dot, and the six characters mkostemp puts there.
bool is_temporary_of(std::string_view name, std::string_view base) noexcept {
  // Example: base "state" needs a 12-character name, "state." plus six letters or digits, such as
  // "state.a1B2c3".
  if (name.size() != base.size() + 7 || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return false;
  const std::string_view made = name.substr(base.size() + 1);
  return std::all_of(made.begin(), made.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// Gives "." for a bare name, "/" for a name directly under the root, and otherwise everything
// before the last slash; "var/x" gives "var". False when that would not fit with its terminator.
bool directory_name(std::string_view path, char (&out)[directory_room]) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    std::strcpy(out, ".");
    return true;
  }
  const std::size_t size = slash == 0 ? 1 : slash;
  if (size >= directory_room) return false;
  std::memcpy(out, path.data(), size);
  out[size] = '\0';
  return true;
}

// Clears what an interrupted `write_state` left beside the state file, matching names on the
// state's base name. Links are not followed and only regular files are unlinked. A directory that
// cannot be listed is left alone, silently.
void remove_stale_temporaries(const watch_config& config) noexcept {
  if (!config.statefile) return;
  const std::string_view path = *config.statefile;
  char directory[directory_room];
  if (!directory_name(path, directory)) return;
  const std::size_t slash = path.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  DIR* listing = opendir(directory);
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    if (!is_temporary_of(entry->d_name, base)) continue;
    struct stat status {};
    // Only a file this daemon's user left: another's is not ours to remove.
    if (fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_uid == geteuid())
      unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

// A missing file is absent, and one that cannot be opened or read is unreadable. One that is not
// regular, is empty or larger than `max_state_size`, or fails `state_text_whole` is damaged. A
// file that shrank while being read ends early and is checked at its shorter length. A failed
// restore forgets what it had taken but keeps its errno.
state_read read_state(watch_config& config, pending_changes& pending) noexcept {
  unique_fd fd(
      ::open(config.statefile->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? state_read::absent : state_read::unreadable;
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return state_read::unreadable;
  if (!S_ISREG(status.st_mode) || status.st_size <= 0 || status.st_size > max_state_size)
    return state_read::damaged;
  const auto size = static_cast<std::size_t>(status.st_size);
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) {
    errno = ENOMEM;
    return state_read::unreadable;
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd.get(), text.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return state_read::unreadable;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view whole(text.get(), got);
  if (!state_text_whole(whole)) return state_read::damaged;
  if (!restore_state(config, pending, whole)) {
    const int saved_errno = errno;
    forget_all(config, pending);
    errno = saved_errno;
    return state_read::unreadable;
  }
  return state_read::restored;
}

namespace {

// Lines gathered into a fixed buffer and written out by the block.
struct state_writer {
  int fd = -1;
  // Set by the first failed write. Later flushes then write nothing, and `write_state` tests it at
  // the end.
  bool failed = false;
  std::size_t used = 0;
  char buffer[64 * 1024];

  // EINTR is retried and a zero-byte write becomes EIO. The buffer is emptied even after a
  // failure, so later fields still find room.
  void flush() noexcept {
    std::size_t done = 0;
    while (!failed && done < used) {
      const ssize_t n = write(fd, buffer + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  // Room for `size` bytes, flushing first if need be.
  char* room(std::size_t size) noexcept {
    if (sizeof buffer - used < size) flush();
    return buffer + used;
  }
  void text(std::string_view t) noexcept {
    // Escaped, a byte takes at most four; a long path goes in pieces that each
    // fit the buffer.
    constexpr std::size_t piece = 4096;
    // Room of 1 + 4 * 4096 covers the field's leading "=" and a piece whose every byte escapes to
    // four.
    used += escape_state_text(t.substr(0, piece), room(1 + 4 * piece));
    // Example: a 10 000-byte path goes as pieces of 4096, 4096 and 1808 bytes. The first is
    // escaped as a field; each later piece drops its leading byte so that it runs on from the one
    // before.
    for (t.remove_prefix(std::min(t.size(), piece)); !t.empty();
         t.remove_prefix(std::min(t.size(), piece))) {
      char* at = room(1 + 4 * piece);
      // Written as a field and stripped of its "=": the same bytes, continued.
      const std::size_t size = escape_state_text(t.substr(0, piece), at);
      std::memmove(at, at + 1, size - 1);
      used += size - 1;
    }
    *room(1) = ' ';
    ++used;
  }
  // snprintf's count leaves out the terminator, so the next field overwrites it. Twenty digits and
  // a space fit in 24.
  void number(std::uint64_t value) noexcept {
    used += static_cast<std::size_t>(
        std::snprintf(room(24), 24, "%llu ", static_cast<unsigned long long>(value)));
  }
  void hex(std::uint64_t value) noexcept {
    used += static_cast<std::size_t>(
        std::snprintf(room(24), 24, "%016llx ", static_cast<unsigned long long>(value)));
  }
  void word(std::string_view w) noexcept {
    std::memcpy(room(w.size()), w.data(), w.size());
    used += w.size();
  }
  // Ends a line in place of the space after its last field.
  void end_line() noexcept { buffer[used - 1] = '\n'; }
};

// Where the file names its own place among the watched files.
std::int64_t file_number(const watch_config& config, const watched_file* file) noexcept {
  // Counts from 0 along the watch list, the same order in which file lines are written and
  // numbered on restore. -1 for null or for a file no longer listed.
  if (file == nullptr) return -1;
  std::int64_t number = 0;
  for (const watched_file* f = config.watch_head.next.get(); f;
       f = f->next.get(), ++number)
    if (f == file) return number;
  return -1;
}

// A retry's due time as written: wall-clock ms, 0 for at once.
struct retry_times {
  unsigned tries = 0;  // 0: no retry, a plain queue line
  std::int64_t due_wall_ms = 0;
  std::int64_t first_failed_wall_ms = 0;
};

void write_entry(state_writer& out, std::int64_t number, const std::string& device,
                 const std::optional<std::string>& detail,
                 const retry_times& retry = {}) noexcept {
  // Line layout: kind, file number, then for a retry its tries, due wall ms and first failure wall
  // ms, then the device and the detail, with "*" for no detail. Negative times are written as 0.
  out.word(retry.tries != 0 ? "retry " : "queue ");
  if (number < 0) {
    out.word("-1 ");
  } else {
    out.number(static_cast<std::uint64_t>(number));
  }
  if (retry.tries != 0) {
    out.number(retry.tries);
    out.number(static_cast<std::uint64_t>(retry.due_wall_ms < 0 ? 0 : retry.due_wall_ms));
    out.number(static_cast<std::uint64_t>(
        retry.first_failed_wall_ms < 0 ? 0 : retry.first_failed_wall_ms));
  }
  out.text(device);
  if (detail) {
    out.text(*detail);
  } else {
    out.word("* ");
  }
  out.end_line();
}

void write_contents(state_writer& out, const watch_config& config,
                    const pending_changes& pending, std::uint64_t k0,
                    std::uint64_t k1) noexcept {
  out.word(state_version_line);
  out.word("\nkey ");
  out.hex(k0);
  out.hex(k1);
  out.end_line();
  // Each file line comes before its followed lines, which `restore_state` attaches to it. The
  // directory's device is written beside each device number for `current_device`.
  std::uint64_t files = 0;
  for (const watched_file* f = config.watch_head.next.get(); f; f = f->next.get()) {
    ++files;
    const std::string_view where =
        f->location.empty() ? std::string_view(*f->path) : std::string_view(f->location);
    out.word("file ");
    out.text(*f->path);
    out.number(f->device);
    out.number(directory_device(where));
    out.number(f->inode);
    out.number(static_cast<std::uint64_t>(f->birth < 0 ? 0 : f->birth));
    out.number(static_cast<std::uint64_t>(f->offset));
    out.number(static_cast<std::uint64_t>(f->reached));
    out.hex(f->tail_hash);
    out.text(f->location);
    out.number(static_cast<std::uint64_t>(f->last_read_ns < 0 ? 0 : f->last_read_ns));
    out.end_line();
    for (std::size_t i = 0; i < f->followed_count; ++i) {
      const followed_file& p = f->followed[i];
      out.word("followed ");
      out.text(p.path);
      out.number(p.device);
      out.number(directory_device(p.path));
      out.number(p.inode);
      out.number(static_cast<std::uint64_t>(p.birth < 0 ? 0 : p.birth));
      out.number(static_cast<std::uint64_t>(p.offset));
      out.hex(p.tail_hash);
      out.end_line();
    }
  }
  const std::int64_t now_s = wall_clock_ms() / 1000;
  std::uint32_t index = 0;
  std::string_view known_device;
  std::int64_t success_s = 0;
  while (next_known(pending.known, index, known_device, success_s)) {
    if (now_s - success_s >= known_for_s) continue;
    out.word("known ");
    out.text(known_device);
    out.number(static_cast<std::uint64_t>(success_s));
    out.end_line();
  }
  std::uint64_t queued = 0;
  // Running retrievals go first, due at once. With tries 0, `write_entry` turns one into a plain
  // queue line. A child without a device is skipped.
  for (std::size_t i = 0; i < pending.running.count; ++i) {
    const running_retrievals::child& c = pending.running.children[i];
    if (!c.device) continue;
    // Cut short by a stop, it is due at once, and keeps the tries it had.
    write_entry(out, file_number(config, c.file), *c.device, c.detail,
                {c.tries, 0, c.first_failed_wall_ms});
    ++queued;
  }
  const watched_file* last_file = nullptr;
  std::int64_t last_number = -1;
  // Monotonic due times are written as wall-clock ones. Example: `due_ms` 50 000 with monotonic
  // now 20 000 and wall now 9 000 000 gives 9 030 000.
  const std::int64_t now_ms = monotonic_ms();
  const std::int64_t now_wall_ms = wall_clock_ms();
  const auto write_queued = [&](const change_notice& e) {
    // Looked up once per run of one file's entries, not once per entry.
    if (e.file != last_file) {
      last_file = e.file;
      last_number = file_number(config, e.file);
    }
    const std::int64_t due =
        e.tries != 0 && e.due_ms > now_ms ? now_wall_ms + (e.due_ms - now_ms) : 0;
    write_entry(out, last_number, *e.device, e.detail,
                {e.tries, due, e.first_failed_wall_ms});
    ++queued;
  };
  for (const change_notice* e = pending.head.next.get(); e; e = e->next.get())
    write_queued(*e);
  for (std::size_t i = 0; i < pending.retries.count; ++i)
    write_queued(*pending.retries.items[i]);
  // The end line counts the file lines and all the queue and retry lines written.
  out.word("end ");
  out.number(files);
  out.number(queued);
  out.end_line();
  out.flush();
}

}  // namespace

// Only a synced, closed temporary is renamed over the state, so the state file always holds a
// whole old or whole new text. `size` gets the temporary's size even when the write failed, or 0
// if fstat fails. A failure unlinks the temporary, keeping errno.
bool write_state(const watch_config& config, const pending_changes& pending,
                 std::uint64_t* size) noexcept {
  const std::string& path = *config.statefile;
  char temporary[directory_room];
  if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path.c_str()) >=
      static_cast<int>(sizeof temporary)) {
    errno = ENAMETOOLONG;
    return false;
  }
  unique_fd fd(mkostemp(temporary, O_CLOEXEC));
  if (!fd) return false;
  // One static writer serves every call and is reset here before use, so calls must not overlap.
  static state_writer out;
  out.fd = fd.get();
  out.failed = false;
  out.used = 0;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  hash_key(k0, k1);
  write_contents(out, config, pending, k0, k1);
  bool written = !out.failed && fchmod(fd.get(), 0600) == 0 && fsync(fd.get()) == 0;
  if (size != nullptr) {
    struct stat status {};
    *size =
        fstat(fd.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  }
  if (written) {
    const int descriptor = fd.release();
    written = ::close(descriptor) == 0;
  }
  if (!written || rename(temporary, path.c_str()) != 0) {
    const int saved_errno = errno;
    unlink(temporary);
    errno = saved_errno;
    return false;
  }
  // The rename itself lasts only once the directory is on disk.
  char directory[directory_room];
  if (!directory_name(path, directory)) {
    errno = ENAMETOOLONG;
    return false;
  }
  unique_fd dir(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && fsync(dir.get()) == 0;
}

// Mixes each file's position fields and its followed files' inodes and offsets, plus
// `pending.changes`, into one value. Known devices, paths and due times do not enter it. An
// unchanged value lets `keep_state` skip a write.
std::uint64_t state_fingerprint(const watch_config& config,
                                const pending_changes& pending) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  for (const watched_file* f = config.watch_head.next.get(); f; f = f->next.get()) {
    mix(f->device);
    mix(f->inode);
    mix(static_cast<std::uint64_t>(f->birth));
    mix(static_cast<std::uint64_t>(f->offset));
    mix(static_cast<std::uint64_t>(f->reached));
    mix(f->tail_hash);
    mix(f->followed_count);
    for (std::size_t i = 0; i < f->followed_count; ++i) {
      mix(f->followed[i].inode);
      mix(static_cast<std::uint64_t>(f->followed[i].offset));
    }
  }
  mix(pending.changes);
  return h;
}

// The result is INT64_MAX when the last successful write had this fingerprint, and now before any
// attempt. Otherwise it is the last attempt plus a gap, a longer one once the written state passed
// `large_state_size`. Example: attempt at 10 000, gap 5 000, now 12 000 gives 15 000. A time
// already past becomes now.
std::int64_t state_write_due(const state_keeper& keeper, std::uint64_t fingerprint,
                             std::int64_t now_ms) noexcept {
  if (keeper.any_written && fingerprint == keeper.written) return INT64_MAX;
  if (keeper.attempted_at_ms == 0) return now_ms;
  const std::int64_t gap =
      keeper.written_size > large_state_size ? large_state_gap_ms : state_write_gap_ms;
  const std::int64_t due = keeper.attempted_at_ms + gap;
  return due > now_ms ? due : now_ms;
}

// Returns when it wants to be called next: INT64_MAX when nothing waits. Stopping writes even an
// unchanged state. A failure is logged only when `report_due` allows, and is retried
// `state_write_gap_ms` later.
std::int64_t keep_state(const watch_config& config, const pending_changes& pending,
                        state_keeper& keeper, bool stopping) noexcept {
  if (!config.statefile) return INT64_MAX;
  const std::uint64_t fingerprint = state_fingerprint(config, pending);
  const std::int64_t now = monotonic_ms();
  const std::int64_t due = state_write_due(keeper, fingerprint, now);
  if (due > now && !stopping) return due;
  // A failed write is tried again after the same gap, not at once.
  keeper.attempted_at_ms = now;
  if (write_state(config, pending, &keeper.written_size)) {
    keeper.written = fingerprint;
    keeper.any_written = true;
    keeper.failed_at_ms = 0;
    return INT64_MAX;
  }
  if (report_due(keeper.failed_at_ms, now))
    log_event(config, sev_error, "Unable to write state file '%s': %m",
              config.statefile->c_str());
  return now + state_write_gap_ms;
}

}  // namespace brantwick

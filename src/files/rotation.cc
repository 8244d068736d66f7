#include "files/rotation.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/text.h"
#include "common/unique_fd.h"

namespace brantwick {

namespace {

struct dir_closer {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

unique_fd open_regular(int dir, const char* name, int flags = 0) noexcept {
  return unique_fd(
      ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
}

// What identifies the file being looked for, and what it must hold.
struct wanted_file {
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth = 0;       // 0: not known; a number reused since is another file
  off_t reached = 0;            // a copy must be longer than this
  std::uint64_t tail_hash = 0;  // a copy holds these bytes before `reached`
  predecessor kind = predecessor::renamed;
  // A copy is another file than these two.
  dev_t current_device = 0;
  std::uint64_t current_inode = 0;
};

bool is_wanted(int fd, const wanted_file& wanted, struct stat& status) noexcept {
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (wanted.kind == predecessor::renamed) {
    if (status.st_ino != wanted.inode || status.st_dev != wanted.device) return false;
    const std::int64_t born = wanted.birth != 0 ? birth_time(fd) : 0;
    return born == 0 || born == wanted.birth;
  }
  return status.st_size > wanted.reached &&
         (status.st_ino != wanted.current_inode ||
          status.st_dev != wanted.current_device) &&
         wanted.tail_hash != 0 && tail_hash(fd, wanted.reached) == wanted.tail_hash;
}

// Looks for the wanted file in the directory `dir`; gives it open, with its
// path, or none. A renamed file is known by its inode number, so only that
// entry is opened.
unique_fd search_directory(const std::string& dir, const wanted_file& wanted,
                           std::string& found_path, struct stat& status) {
  const std::unique_ptr<DIR, dir_closer> listing(opendir(dir.c_str()));
  if (!listing) return unique_fd();
  while (const dirent* entry = readdir(listing.get())) {
    if (wanted.kind == predecessor::renamed && entry->d_ino != wanted.inode) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    unique_fd fd = open_regular(dirfd(listing.get()), entry->d_name, O_NOFOLLOW);
    if (!is_wanted(fd.get(), wanted, status)) continue;
    found_path = (dir == "/" ? "" : dir) + "/" + entry->d_name;
    return fd;
  }
  return unique_fd();
}

// Where it was last seen, then that directory, then the watched file's own.
unique_fd locate(const std::string& last_path, const std::string& watched_path,
                 const wanted_file& wanted, std::string& found_path,
                 struct stat& status) {
  if (!last_path.empty() && wanted.kind == predecessor::renamed) {
    unique_fd fd = open_regular(AT_FDCWD, last_path.c_str(), O_NOFOLLOW);
    if (is_wanted(fd.get(), wanted, status)) {
      found_path = last_path;
      return fd;
    }
  }
  std::string searched;
  if (!last_path.empty()) {
    searched = directory_of(last_path);
    if (unique_fd fd = search_directory(searched, wanted, found_path, status)) return fd;
  }
  const std::string own = directory_of(watched_path);
  if (own != searched) return search_directory(own, wanted, found_path, status);
  return unique_fd();
}

}  // namespace

void note_location(watched_file& file, int fd) noexcept {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t got = readlink(link, target, sizeof target);
  try {
    if (got > 0 && got < static_cast<ssize_t>(sizeof target) && target[0] == '/')
      file.location.assign(target, static_cast<std::size_t>(got));
    else
      file.location.clear();
  } catch (const std::bad_alloc&) {
    // Without it the old file is still looked for beside the watched name.
    file.location.clear();
  }
}

unique_fd find_followed(const watched_file& file, followed_file& f,
                        struct stat& status) noexcept {
  wanted_file wanted;
  wanted.device = f.device;
  wanted.inode = f.inode;
  wanted.birth = f.birth;
  try {
    std::string found_path;
    unique_fd fd = locate(f.path, *file.path, wanted, found_path, status);
    // Found under the watched name it is the watched file again, read as such.
    if (!fd || found_path == *file.path) return unique_fd();
    // Renamed once more (.1 to .2): it is followed under its new name.
    if (found_path != f.path) f.path = std::move(found_path);
    return fd;
  } catch (const std::bad_alloc&) {
    return unique_fd();
  }
}

unique_fd find_predecessor(const watched_file& file, const known_file& before,
                           predecessor kind, followed_file& found, struct stat& status,
                           std::int64_t now_ms) noexcept {
  wanted_file wanted;
  wanted.device = before.device;
  wanted.inode = before.inode;
  wanted.birth = before.birth;
  wanted.reached = before.reached;
  wanted.tail_hash = before.tail_hash;
  wanted.kind = kind;
  wanted.current_device = file.device;
  wanted.current_inode = file.inode;
  unique_fd fd;
  try {
    fd = locate(kind == predecessor::renamed ? file.location : std::string(), *file.path,
                wanted, found.path, status);
  } catch (const std::bad_alloc&) {
    // Without room for a path the old file stays unread, as if it were gone.
    return unique_fd();
  }
  if (!fd) return fd;
  found.device = status.st_dev;
  found.inode = status.st_ino;
  found.birth = birth_time(fd.get());
  found.offset = before.reached;
  found.tail_hash = before.tail_hash;
  found.grown_at_ms = now_ms;
  return fd;
}

namespace {

bool is_known(const watched_file& file, const known_file& before,
              const struct stat& status) noexcept {
  const auto same = [&status](dev_t device, std::uint64_t inode) {
    return status.st_dev == device && status.st_ino == inode;
  };
  if (same(file.device, file.inode) || same(before.device, before.inode)) return true;
  for (std::size_t i = 0; i < file.followed_count; ++i)
    if (same(file.followed[i].device, file.followed[i].inode)) return true;
  return false;
}

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Puts `one` among the `count` in `found` in its place by age; when they are
// full, the oldest gives way to a newer one. Gives the new count.
std::size_t keep_in_order(found_sibling (&found)[max_followed], std::size_t count,
                          found_sibling&& one) noexcept {
  if (count == max_followed) {
    if (older_sibling(one.look, found[0].look)) return count;
    for (std::size_t i = 1; i < count; ++i) found[i - 1] = std::move(found[i]);
    --count;
  }
  std::size_t at = count;
  while (at > 0 && older_sibling(one.look, found[at - 1].look)) {
    found[at] = std::move(found[at - 1]);
    --at;
  }
  found[at] = std::move(one);
  return count + 1;
}

}  // namespace

std::size_t find_unseen_siblings(const watched_file& file, const known_file& before,
                                 std::int64_t now_ms,
                                 found_sibling (&found)[max_followed]) noexcept {
  // Nothing tells what was read before the first read: every old rotation
  // would look new.
  if (file.last_read_ns == 0) return 0;
  std::size_t count = 0;
  try {
    const std::string& name_path = file.location.empty() ? *file.path : file.location;
    const std::string dir = directory_of(name_path);
    const std::size_t slash = name_path.rfind('/');
    const std::string_view watched = slash == std::string::npos
                                         ? std::string_view(name_path)
                                         : std::string_view(name_path).substr(slash + 1);
    const std::unique_ptr<DIR, dir_closer> listing(opendir(dir.c_str()));
    if (!listing) return 0;
    while (const dirent* entry = readdir(listing.get())) {
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      if (!is_rotated_name(entry->d_name, watched)) continue;
      found_sibling one;
      one.fd = open_regular(dirfd(listing.get()), entry->d_name, O_NOFOLLOW);
      struct stat status {};
      if (!one.fd || fstat(one.fd.get(), &status) != 0) continue;
      one.look.regular = S_ISREG(status.st_mode);
      one.look.known = one.look.regular && is_known(file, before, status);
      one.look.birth_ns = one.look.regular ? birth_time(one.fd.get()) : 0;
      one.look.changed_ns = nanoseconds(status.st_mtim);
      if (!is_unseen_sibling(entry->d_name, watched, one.look, file.last_read_ns))
        continue;
      one.size = status.st_size;
      one.file.path = (dir == "/" ? "" : dir) + "/" + entry->d_name;
      one.file.device = status.st_dev;
      one.file.inode = status.st_ino;
      one.file.birth = one.look.birth_ns;
      one.file.grown_at_ms = now_ms;
      count = keep_in_order(found, count, std::move(one));
    }
  } catch (const std::bad_alloc&) {
    // Without room for a name the siblings not yet found stay unread.
  }
  return count;
}

void forget_followed(watched_file& file, std::size_t i) noexcept {
  for (std::size_t j = i + 1; j < file.followed_count; ++j)
    file.followed[j - 1] = std::move(file.followed[j]);
  --file.followed_count;
  file.followed[file.followed_count] = followed_file();
  if (file.followed_count == 0) file.followed.reset();
}

}  // namespace brantwick

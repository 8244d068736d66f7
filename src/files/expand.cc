#include "files/expand.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "files/pattern.h"

namespace brantwick {

namespace {

std::string joined(const std::string& directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  std::string path = directory;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The last part matches regular files alone: a link there could lead the
// daemon anywhere, a FIFO or a device could block it.
bool is_regular_entry(const std::string& path, unsigned char type) noexcept {
  if (type == DT_REG) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Earlier parts match directories, a link to one followed as in a path.
bool is_directory_entry(const std::string& path, unsigned char type) noexcept {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN && type != DT_LNK) return false;
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct dir_closer {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

// The directory itself when it is there, else the nearest one above it.
std::string nearest_existing(std::string path) {
  for (;;) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return path;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    path.resize(slash);
  }
}

void walk_part(const std::string& directory, std::string_view part, bool last,
               pattern_walk& walk, std::vector<std::string>& next) {
  if (!part_has_wildcard(part)) {
    const std::string path = joined(directory, unescaped_part(part));
    if (last ? is_regular_entry(path, DT_UNKNOWN) : is_directory_entry(path, DT_UNKNOWN))
      (last ? walk.files : next).push_back(path);
    return;
  }
  std::unique_ptr<DIR, dir_closer> d(opendir(directory.c_str()));
  if (!d) return;
  walk.directories.push_back(directory);
  while (const dirent* entry = readdir(d.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !part_matches(part, name)) continue;
    std::string path = joined(directory, name);
    if (last ? is_regular_entry(path, entry->d_type)
             : is_directory_entry(path, entry->d_type))
      (last ? walk.files : next).push_back(std::move(path));
  }
}

}  // namespace

bool expand_pattern(std::string_view pattern, pattern_walk& walk) noexcept {
  try {
    const split_pattern split = split_at_wildcards(pattern);
    const std::size_t files_before = walk.files.size();
    struct stat status {};
    if (::stat(split.fixed.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      walk.directories.push_back(nearest_existing(split.fixed));
      return true;
    }
    std::vector<std::string> current{split.fixed};
    for (std::size_t k = 0; k < split.parts.size() && !current.empty(); ++k) {
      const bool last = k + 1 == split.parts.size();
      std::vector<std::string> next;
      for (const std::string& directory : current)
        walk_part(directory, split.parts[k], last, walk, next);
      // A fixed part between wildcards still names a directory to watch.
      if (!last && !part_has_wildcard(split.parts[k]))
        for (const std::string& directory : current)
          walk.directories.push_back(directory);
      current = std::move(next);
    }
    std::sort(walk.files.begin() + static_cast<std::ptrdiff_t>(files_before),
              walk.files.end());
    return true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

std::vector<std::int64_t> modified_times(const std::vector<std::string>& files) {
  std::vector<std::int64_t> times(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat status {};
    if (::lstat(files[i].c_str(), &status) == 0)
      times[i] = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                 status.st_mtim.tv_nsec;
  }
  return times;
}

}  // namespace brantwick

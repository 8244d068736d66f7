// The daemon's one inotify instance at -t 0, held for its life: its watches
// follow the watched files, their renamed predecessors, their directories and
// the patterns' directories as they come and go, and its events name the
// files a pass visits. Closing an instance costs the kernel a grace period,
// which a wake cannot afford; adding a watch for every file at every wake
// would cost what ten thousand files cost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "common/watch_config.h"
#include "files/visit_plan.h"

namespace brantwick {

// What is watched for one watched file, kept under its path.
struct path_watch {
  watched_file* file = nullptr;     // the first the path names
  std::vector<std::size_t> places;  // in the watch list: a path named twice
  std::uint64_t generation = 0;     // of the watch list that last held it
  int file_wd = -1;                 // the file the path named when it was added
  dev_t device = 0;
  std::uint64_t inode = 0;
  int directory_wd = -1;
  static_assert(max_followed == 8, "one -1 for each followed file");
  int followed_wd[max_followed] = {-1, -1, -1, -1, -1, -1, -1, -1};
  bool fired = false;  // a watch named it since its last visit
};

// A directory watched: the names it was added by, and for how many watched
// files it is the directory.
struct directory_watch {
  std::vector<std::string> paths;
  std::size_t files = 0;
  bool pattern = false;  // a pattern reaches it
};

struct change_watch {
  unique_fd fd;
  std::unordered_map<std::string, path_watch> by_path;
  // Each file watch and the watched files that use it: one inode may be a
  // file under two names, or one file's and another's renamed predecessor.
  std::unordered_map<int, std::vector<path_watch*>> file_users;
  std::unordered_map<int, directory_watch> directories;
  std::vector<watched_file*> files;  // the watch list, by place
  std::vector<path_watch*> by_place;
  std::uint64_t generation = 0;
  bool following_list = false;  // by_place reflects `generation`
  // Since the last pass.
  std::vector<path_watch*> fired;
  bool events_lost = false;  // or a check asked for: the next pass is full
  bool pattern_directory_changed = false;
  // Looked at at every pass: a watch missing, or predecessors followed.
  std::unordered_set<path_watch*> standing;
  bool pattern_directory_unwatched = false;
  std::int64_t last_full_ms = 0;
};

// Makes the instance if there is none; false when it cannot be made (every
// pass is then a full one and the wait ends after a second).
bool open_change_watch(change_watch& watch) noexcept;

// Takes the watch list and the patterns' directories as they are now: watches
// added for what is new, before it is read, so that no write after its read
// goes unseen; removed for what is gone. New files are due for a visit. The
// patterns' directories are taken too when `matches_looked_for`.
void follow_watch_list(const watch_config& config, change_watch& watch,
                       bool matches_looked_for) noexcept;

// Whether the next pass is a full one and whether it looks for the patterns'
// matches; takes the events lost and the patterns' directories changed.
struct wake_plan {
  bool full = false;
  bool look_for_matches = false;
};
wake_plan begin_wake(change_watch& watch, bool first, std::int64_t now_ms) noexcept;

// The places of the files the pass visits (all of them in a full pass); takes
// the files the watches named.
std::vector<std::size_t> places_to_visit(change_watch& watch, bool full) noexcept;

// After a visit: the file's path may name another file now, and its followed
// predecessors may have changed.
void rewatch_visited(change_watch& watch,
                     const std::vector<std::size_t>& visited) noexcept;

// Reads every queued event; true when one names a watched file or a pattern's
// directory, or events were lost.
bool take_events(change_watch& watch) noexcept;

}  // namespace brantwick

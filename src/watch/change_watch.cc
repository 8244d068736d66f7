#include "watch/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "common/log_event.h"
#include "common/text.h"

namespace brantwick {

namespace {

constexpr std::uint32_t file_events =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A watch on the directory sees the file appear, be renamed away or replaced;
// not writes, which the file's own watch sees: a neighbour written to all the
// time would otherwise wake every wait.
constexpr std::uint32_t directory_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR;

void mark(change_watch& watch, path_watch& w) {
  if (w.fired) return;
  watch.fired.push_back(&w);
  w.fired = true;
}

// A file watch for `w`; one inode's watch is shared by all who name it.
int add_file_watch(change_watch& watch, const std::string& path, path_watch& w) {
  const int wd = inotify_add_watch(watch.fd.get(), path.c_str(), file_events);
  if (wd >= 0) watch.file_users[wd].push_back(&w);
  return wd;
}

// `w` no longer uses `wd`; the watch goes once nobody does.
void drop_file_watch(change_watch& watch, int wd, const path_watch& w) noexcept {
  if (wd < 0) return;
  const auto it = watch.file_users.find(wd);
  if (it == watch.file_users.end()) return;
  std::vector<path_watch*>& users = it->second;
  const auto at = std::find(users.begin(), users.end(), &w);
  if (at != users.end()) users.erase(at);
  if (!users.empty()) return;
  inotify_rm_watch(watch.fd.get(), wd);
  watch.file_users.erase(it);
}

void add_directory_watch(change_watch& watch, path_watch& w, const std::string& path) {
  const std::string directory = directory_of(path);
  w.directory_wd = inotify_add_watch(watch.fd.get(), directory.c_str(), directory_events);
  if (w.directory_wd < 0) return;
  directory_watch& d = watch.directories[w.directory_wd];
  if (std::find(d.paths.begin(), d.paths.end(), directory) == d.paths.end())
    d.paths.push_back(directory);
  ++d.files;
}

void drop_directory_watch(change_watch& watch, path_watch& w) noexcept {
  const int wd = std::exchange(w.directory_wd, -1);
  if (wd < 0) return;
  const auto it = watch.directories.find(wd);
  if (it == watch.directories.end()) return;
  if (it->second.files != 0) --it->second.files;
  if (it->second.files != 0 || it->second.pattern) return;
  inotify_rm_watch(watch.fd.get(), wd);
  watch.directories.erase(it);
}

// Looked at at every pass while a watch of it is missing or predecessors of it
// are followed: no event may come for them.
void settle_standing(change_watch& watch, path_watch& w) {
  bool standing = w.file_wd < 0 || w.directory_wd < 0 || w.file->followed_count != 0;
  for (std::size_t i = 0; i < w.file->followed_count; ++i)
    standing = standing || w.followed_wd[i] < 0;
  if (standing) {
    watch.standing.insert(&w);
  } else {
    watch.standing.erase(&w);
  }
}

// The file the path names now and its followed predecessors; each new watch is
// added before the old one is dropped, so that a shared one is not remade.
void rewatch(change_watch& watch, const std::string& path, path_watch& w) {
  const watched_file& f = *w.file;
  if (w.file_wd < 0 || f.inode != w.inode || f.device != w.device || f.inode == 0) {
    const int old = w.file_wd;
    w.file_wd = add_file_watch(watch, path, w);
    w.inode = f.inode;
    w.device = f.device;
    drop_file_watch(watch, old, w);
  }
  if (w.directory_wd < 0) add_directory_watch(watch, w, path);
  int old[max_followed];
  std::copy(std::begin(w.followed_wd), std::end(w.followed_wd), std::begin(old));
  for (std::size_t i = 0; i < max_followed; ++i)
    w.followed_wd[i] =
        i < f.followed_count ? add_file_watch(watch, f.followed[i].path, w) : -1;
  for (const int wd : old) drop_file_watch(watch, wd, w);
  settle_standing(watch, w);
}

void let_go(change_watch& watch, path_watch& w) noexcept {
  drop_file_watch(watch, std::exchange(w.file_wd, -1), w);
  for (int& wd : w.followed_wd) drop_file_watch(watch, std::exchange(wd, -1), w);
  drop_directory_watch(watch, w);
  watch.standing.erase(&w);
  if (w.fired)
    watch.fired.erase(std::remove(watch.fired.begin(), watch.fired.end(), &w),
                      watch.fired.end());
}

// The patterns' directories as the last look for matches found them.
void follow_pattern_directories(const watch_config& config, change_watch& watch) {
  for (auto& [wd, d] : watch.directories) d.pattern = false;
  watch.pattern_directory_unwatched = false;
  for (const std::string& path : config.pattern_directories) {
    const int wd = inotify_add_watch(watch.fd.get(), path.c_str(), directory_events);
    if (wd < 0) {
      watch.pattern_directory_unwatched = true;
      continue;
    }
    directory_watch& d = watch.directories[wd];
    d.pattern = true;
    if (std::find(d.paths.begin(), d.paths.end(), path) == d.paths.end())
      d.paths.push_back(path);
  }
  for (auto it = watch.directories.begin(); it != watch.directories.end();) {
    if (it->second.pattern || it->second.files != 0) {
      ++it;
    } else {
      inotify_rm_watch(watch.fd.get(), it->first);
      it = watch.directories.erase(it);
    }
  }
}

void follow_list(const watch_config& config, change_watch& watch) {
  // Marks what the list holds now; what it does not is let go.
  const std::uint64_t stamp = config.watch_list_generation + 1;
  watch.files.clear();
  watch.by_place.clear();
  for (watched_file* f = config.watch_head.next.get(); f; f = f->next.get()) {
    const auto [it, added] = watch.by_path.try_emplace(*f->path);
    path_watch& w = it->second;
    if (w.generation != stamp) {
      w.generation = stamp;
      w.places.clear();
      w.file = f;
    }
    w.places.push_back(watch.files.size());
    watch.files.push_back(f);
    watch.by_place.push_back(&w);
    if (added) {
      rewatch(watch, it->first, w);
      mark(watch, w);
    }
  }
  for (auto it = watch.by_path.begin(); it != watch.by_path.end();) {
    if (it->second.generation == stamp) {
      ++it;
    } else {
      let_go(watch, it->second);
      it = watch.by_path.erase(it);
    }
  }
}

// What the directory's names `name` stands for among the watched files.
void mark_name(change_watch& watch, const directory_watch& d, std::string_view name) {
  for (const std::string& directory : d.paths) {
    std::string path;
    if (directory != ".") {
      path = directory;
      if (path.back() != '/') path += '/';
    }
    path.append(name);
    if (const auto it = watch.by_path.find(path); it != watch.by_path.end())
      mark(watch, it->second);
  }
}

// The kernel took the watch away (its file or directory gone, its file system
// unmounted): those who used it are looked at until it is added again.
void forget_file_watch(change_watch& watch, int wd) {
  const auto it = watch.file_users.find(wd);
  if (it == watch.file_users.end()) return;
  for (path_watch* w : it->second) {
    if (w->file_wd == wd) w->file_wd = -1;
    std::replace(std::begin(w->followed_wd), std::end(w->followed_wd), wd, -1);
    watch.standing.insert(w);
  }
  watch.file_users.erase(it);
}

bool take_event(change_watch& watch, const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    watch.events_lost = true;
    return true;
  }
  bool concerned = false;
  if (const auto it = watch.file_users.find(event.wd); it != watch.file_users.end()) {
    for (path_watch* w : it->second) mark(watch, *w);
    concerned = true;
    if (event.mask & IN_IGNORED) forget_file_watch(watch, event.wd);
  }
  if (const auto it = watch.directories.find(event.wd); it != watch.directories.end()) {
    const directory_watch& d = it->second;
    if (d.pattern) {
      watch.pattern_directory_changed = true;
      concerned = true;
    }
    if (event.len != 0) {
      mark_name(watch, d, event.name);
      concerned = true;
    } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      // Every file under it may now be elsewhere or gone: a full pass settles
      // them and watches what is there again.
      watch.events_lost = true;
      concerned = true;
    }
    if (event.mask & IN_IGNORED) {
      for (auto& [path, w] : watch.by_path)
        if (w.directory_wd == event.wd) w.directory_wd = -1;
      watch.directories.erase(it);
    }
  }
  return concerned;
}

}  // namespace

bool open_change_watch(change_watch& watch) noexcept {
  if (watch.fd) return true;
  watch.fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  return static_cast<bool>(watch.fd);
}

void follow_watch_list(const watch_config& config, change_watch& watch,
                       bool matches_looked_for) noexcept {
  if (!watch.fd) return;
  try {
    if (!watch.following_list || watch.generation != config.watch_list_generation) {
      watch.following_list = false;
      follow_list(config, watch);
      watch.generation = config.watch_list_generation;
      watch.following_list = true;
    }
    if (matches_looked_for && !config.patterns.empty())
      follow_pattern_directories(config, watch);
  } catch (const std::bad_alloc&) {
    // Until the list is followed again every pass is a full one.
    watch.following_list = false;
    log_event(config, sev_critical, "Memory allocation failed [1w]");
  }
}

wake_plan begin_wake(change_watch& watch, bool first, std::int64_t now_ms) noexcept {
  wake_plan plan;
  plan.full = !watch.fd || !watch.following_list ||
              full_pass_due(first, watch.events_lost, now_ms, watch.last_full_ms);
  plan.look_for_matches = matches_due(plan.full, watch.pattern_directory_changed,
                                      watch.pattern_directory_unwatched);
  if (plan.full) {
    watch.last_full_ms = now_ms;
    watch.events_lost = false;
  }
  watch.pattern_directory_changed = false;
  return plan;
}

std::vector<std::size_t> places_to_visit(change_watch& watch, bool full) noexcept {
  std::vector<std::size_t> visit;
  try {
    wake_facts facts;
    facts.every_file = full;
    if (!full) {
      for (const path_watch* w : watch.fired)
        facts.fired.insert(facts.fired.end(), w->places.begin(), w->places.end());
      for (const path_watch* w : watch.standing)
        facts.standing.insert(facts.standing.end(), w->places.begin(), w->places.end());
    }
    visit = files_to_visit(facts, watch.files.size());
  } catch (const std::bad_alloc&) {
    // Without room for the list the events are kept for a full pass.
    watch.events_lost = true;
    return visit;
  }
  for (path_watch* w : watch.fired) w->fired = false;
  watch.fired.clear();
  return visit;
}

void rewatch_visited(change_watch& watch,
                     const std::vector<std::size_t>& visited) noexcept {
  if (!watch.fd || !watch.following_list) return;
  try {
    for (const std::size_t place : visited) {
      if (place >= watch.by_place.size()) continue;
      path_watch& w = *watch.by_place[place];
      rewatch(watch, *watch.files[place]->path, w);
    }
  } catch (const std::bad_alloc&) {
    // What could not be watched again is looked at in full passes.
    watch.following_list = false;
  }
}

bool take_events(change_watch& watch) noexcept {
  alignas(inotify_event) char buffer[16 * 1024];
  bool concerned = false;
  for (;;) {
    const ssize_t got = read(watch.fd.get(), buffer, sizeof buffer);
    if (got <= 0) return concerned || (got < 0 && errno != EAGAIN);
    for (ssize_t at = 0; at < got;) {
      // The kernel pads each name so that the next event is aligned.
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      try {
        concerned = take_event(watch, *event) || concerned;
      } catch (const std::bad_alloc&) {
        watch.events_lost = true;
        concerned = true;
      }
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  }
}

}  // namespace brantwick

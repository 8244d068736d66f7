#include "watch/rescan.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "files/expand.h"
#include "files/watched_set.h"

namespace brantwick {

namespace {

struct match {
  std::string path;
  watch_pattern* pattern = nullptr;  // the first operand that matched it
};

// Every pattern's matches, each path once, in command-line order.
bool find_matches(watch_config& config, std::vector<match>& matches,
                  std::vector<std::string>& directories) {
  std::unordered_set<std::string> seen;
  bool whole = true;
  for (watch_pattern& pattern : config.patterns) {
    pattern_walk walk;
    whole = expand_pattern(pattern.text, walk) && whole;
    for (std::string& path : walk.files)
      if (seen.insert(path).second) matches.push_back({std::move(path), &pattern});
    std::move(walk.directories.begin(), walk.directories.end(),
              std::back_inserter(directories));
  }
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()),
                    directories.end());
  return whole;
}

// Leaves out, beyond the bound, the matches modified longest ago, and says so
// for each pattern that lost some, at most once a minute while it lasts.
void keep_bound(watch_config& config, std::vector<match>& matches, std::size_t named) {
  const std::size_t room = named >= max_watched_files ? 0 : max_watched_files - named;
  if (matches.size() <= room) {
    for (watch_pattern& p : config.patterns) p.bound_warned_at_ms = 0;
    return;
  }
  std::vector<std::string> paths(matches.size());
  std::transform(matches.begin(), matches.end(), paths.begin(),
                 [](const match& m) { return m.path; });
  const std::vector<bool> out = left_out_by_bound(modified_times(paths), room);
  std::vector<watch_pattern*> cut;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (out[i]) {
      if (std::find(cut.begin(), cut.end(), matches[i].pattern) == cut.end())
        cut.push_back(matches[i].pattern);
    } else {
      matches[kept++] = std::move(matches[i]);
    }
  }
  matches.resize(kept);
  const std::int64_t now = monotonic_ms();
  for (watch_pattern& p : config.patterns) {
    if (std::find(cut.begin(), cut.end(), &p) == cut.end()) {
      p.bound_warned_at_ms = 0;
    } else if (report_due(p.bound_warned_at_ms, now)) {
      log_event(config, sev_warning,
                "Log file pattern '%s' matches more than %u files: the rest are not "
                "watched",
                p.text.c_str(), static_cast<unsigned>(max_watched_files));
    }
  }
}

// The files that queued or running retrievals name.
std::unordered_set<const watched_file*> files_named(const pending_changes& pending) {
  std::unordered_set<const watched_file*> named;
  for (std::size_t i = 0; i < pending.running.count; ++i)
    named.insert(pending.running.children[i].file);
  for (const change_notice* e = pending.head.next.get(); e; e = e->next.get())
    named.insert(e->file);
  return named;
}

// Frees the retired files no retrieval names any more.
void free_retired(watch_config& config, const pending_changes& pending) {
  const std::unordered_set<const watched_file*> named = files_named(pending);
  std::unique_ptr<watched_file>* link = &config.retired;
  while (*link) {
    if (named.contains(link->get())) {
      link = &(*link)->next;
    } else {
      std::unique_ptr<watched_file> gone = std::move(*link);
      *link = std::move(gone->next);
    }
  }
}

void apply_change(watch_config& config, const pending_changes& pending,
                  std::vector<match>& matches, const set_change& change, bool at_start) {
  std::vector<bool> letting_go;
  std::unordered_set<const watched_file*> named;
  if (!change.let_go.empty()) {
    named = files_named(pending);
    std::size_t count = 0;
    for (const watched_file* f = config.watch_head.next.get(); f; f = f->next.get())
      ++count;
    letting_go.assign(count, false);
    for (std::size_t i : change.let_go) letting_go[i] = true;
  }
  // One walk: the files let go taken out, the new ones added at the end.
  watched_file* tail = &config.watch_head;
  std::size_t index = 0;
  while (tail->next) {
    if (!letting_go.empty() && letting_go[index++]) {
      std::unique_ptr<watched_file> gone = std::move(tail->next);
      tail->next = std::move(gone->next);
      log_event(config, sev_debug, "No longer watching log file '%s'",
                gone->path->c_str());
      if (named.contains(gone.get())) {
        gone->next = std::move(config.retired);
        config.retired = std::move(gone);
      }
      continue;
    }
    tail = tail->next.get();
  }
  for (std::size_t i : change.added) {
    std::unique_ptr<watched_file> entry(new watched_file);
    entry->path.emplace(std::move(matches[i].path));
    entry->pattern = matches[i].pattern;
    if (!at_start)
      log_event(config, sev_debug, "Watching new log file '%s'", entry->path->c_str());
    tail->next = std::move(entry);
    tail = tail->next.get();
  }
  if (!change.added.empty() || !change.let_go.empty()) ++config.watch_list_generation;
}

}  // namespace

void refresh_watched_set(watch_config& config, const pending_changes& pending,
                         bool at_start) noexcept {
  if (config.patterns.empty()) return;
  try {
    if (config.retired) free_retired(config, pending);
    std::vector<match> matches;
    std::vector<std::string> directories;
    const bool whole = find_matches(config, matches, directories);
    std::vector<set_member> members;
    std::size_t named = 0;
    for (const watched_file* f = config.watch_head.next.get(); f; f = f->next.get()) {
      members.push_back({*f->path, f->pattern == nullptr, f->followed_count != 0});
      if (f->pattern == nullptr) ++named;
    }
    keep_bound(config, matches, named);
    std::vector<std::string_view> matched(matches.size());
    std::transform(matches.begin(), matches.end(), matched.begin(),
                   [](const match& m) { return std::string_view(m.path); });
    set_change change = plan_watched_set(members, matched);
    // A look cut short lets nothing go: what it missed may be there still.
    if (!whole) change.let_go.clear();
    apply_change(config, pending, matches, change, at_start);
    config.pattern_directories = std::move(directories);
    if (!whole) log_event(config, sev_critical, "Memory allocation failed [1p]");
  } catch (const std::bad_alloc&) {
    log_event(config, sev_critical, "Memory allocation failed [1p]");
  }
}

}  // namespace brantwick

// Which watched files a pass visits when it follows a wait for changes: only
// those the watches named and those no watch can speak for, with a look at
// every file now and then for what the watches did not report. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brantwick {

// Events lost to a full kernel queue bring a full pass at once; a change no
// watch can report (a file system whose writers the kernel does not see) is
// read within this span. Each full pass opens every file: ten thousand quiet
// files cost next to nothing only if this is rare.
inline constexpr std::int64_t full_pass_every_ms = 600'000;

struct wake_facts {
  // Every file is visited and the patterns' matches looked for anew.
  bool every_file = false;
  // Places in the watch list a watch named since the last pass, in any order.
  std::vector<std::size_t> fired;
  // Places visited at every pass: files whose watches could not be added and
  // files with renamed predecessors still followed.
  std::vector<std::size_t> standing;
};

// The places to visit, ascending and each once, of a watch list `count` long.
std::vector<std::size_t> files_to_visit(const wake_facts& facts, std::size_t count);

// Whether the pass after a wait is a full one: the first, one after events were
// lost, or the first `full_pass_every_ms` after the last full one.
bool full_pass_due(bool first, bool events_lost, std::int64_t now_ms,
                   std::int64_t last_full_ms) noexcept;

// Whether the patterns' matches are looked for: at a full pass, when a
// directory a pattern reaches gained, lost or renamed a name, and while one of
// those directories could not be watched.
bool matches_due(bool full, bool pattern_directory_changed,
                 bool pattern_directory_unwatched) noexcept;

}  // namespace brantwick

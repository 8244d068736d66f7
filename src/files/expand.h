// The files a pattern reaches now, found by walking the directories its parts
// name. Nothing is opened but directories, and those only for the walk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brantwick {

struct pattern_walk {
  std::vector<std::string> files;  // regular files only, sorted
  // Every directory the walk looked in, and where the pattern's fixed
  // directory is missing, the nearest one above it that is there: a change
  // in any of them may change what the pattern matches.
  std::vector<std::string> directories;
};

// Adds to `walk` what `pattern` matches; false (errno ENOMEM) when memory ran
// out, with what was found until then.
bool expand_pattern(std::string_view pattern, pattern_walk& walk) noexcept;

// The time each file was last modified (ns), 0 for one that is gone.
std::vector<std::int64_t> modified_times(const std::vector<std::string>& files);

}  // namespace brantwick

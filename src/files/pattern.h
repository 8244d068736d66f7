// Operands that name many files at once: glob(7) patterns, matched one
// `/`-separated part at a time. Pure: the walk of the directories is
// files/expand.h's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brantwick {

// Whether `operand` holds an unescaped `*`, `?` or `[`: a pattern, not a name.
bool is_pattern(std::string_view operand) noexcept;

// Whether one part of a pattern (no `/` in it) matches one name. `*` any run
// of characters (`**` no more than that), `?` one, `[...]` one of a set (`!`
// or `^` first: none of it; `a-z` a range; a `]` first is itself), `\` makes
// the next character plain. A name that begins with `.` is matched only by a
// part that begins with `.`.
bool part_matches(std::string_view part, std::string_view name) noexcept;

// Whether a part holds anything but plain characters.
bool part_has_wildcard(std::string_view part) noexcept;

// A part's plain text, its escapes taken off.
std::string unescaped_part(std::string_view part);

// A pattern taken apart: the leading directory that holds no wildcard (its
// escapes taken off; "." for a relative pattern without one, "/" at the root),
// then the parts from the first one that does, still escaped.
struct split_pattern {
  std::string fixed;
  std::vector<std::string> parts;
};

split_pattern split_at_wildcards(std::string_view pattern);

}  // namespace brantwick

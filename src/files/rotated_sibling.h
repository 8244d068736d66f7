// The files beside a watched one that a rotation may have made and no pass has
// seen: two rotations between two passes leave the file in the middle under a
// name of its own, neither the watched one nor where the known file went.
// The decision alone; looking in the directory is the pass plan's.
#pragma once

#include <cstdint>
#include <string_view>

namespace brantwick {

// Whether the directory entry `name` is one that rotation makes of the
// watched file's own name `watched`: `watched`, then '.', '-' or '_', then at
// least one more byte ("devices.log.1", "devices.log-20261213"), and not a
// compressed file (.gz, .bz2, .xz, .zst, .lz4, .Z), which no writer appends to
// and which holds no lines as they stand.
bool is_rotated_name(std::string_view name, std::string_view watched) noexcept;

// What one look at such an entry shows.
struct sibling_look {
  bool regular = false;
  bool known = false;           // the watched file, or a predecessor followed
  std::int64_t birth_ns = 0;    // 0 where the file system keeps none
  std::int64_t changed_ns = 0;  // its last modification
};

// Whether the entry `name` beside `watched` is a rotated file that no pass
// has read: a regular file with a rotated name, unknown to the tracker, and
// born after `last_read_ns` (wall clock, when the known file was last read)
// or, where there is no birth time, changed after it.
bool is_unseen_sibling(std::string_view name, std::string_view watched,
                       const sibling_look& look, std::int64_t last_read_ns) noexcept;

// Their order: the older first, by birth where both have one, else by change.
bool older_sibling(const sibling_look& a, const sibling_look& b) noexcept;

}  // namespace brantwick

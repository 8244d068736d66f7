// Rotation's own room: the file that a watched file replaced, found and
// followed while its writer still appends to it; and the copy that a
// truncation in place left beside it. The file tracker decides; this finds
// and lets go. Nothing here reads notices.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "common/unique_fd.h"
#include "common/watch_config.h"
#include "files/rotated_sibling.h"
#include "files/tracker.h"

namespace brantwick {

// Notes where the open file `fd`, now the one `file` reads, lies by name, so
// that it can be found there once renamed or once a symbolic link points away.
void note_location(watched_file& file, int fd) noexcept;

// Looks for the followed predecessor `f` of `file` where it was last found,
// then in that directory, then beside the watched name; gives it open with its
// status, or none when it is gone or is the watched file again. One renamed
// once more (.1 to .2) is followed under its new name from then on.
unique_fd find_followed(const watched_file& file, followed_file& f,
                        struct stat& status) noexcept;

// After a rotation: finds the file that `before` describes (renamed, or the
// copy made before a truncation) and gives it open, with its status, and in
// `found` what following it needs, to be read from where reading stopped.
unique_fd find_predecessor(const watched_file& file, const known_file& before,
                           predecessor kind, followed_file& found, struct stat& status,
                           std::int64_t now_ms) noexcept;

// A file that rotation made beside the watched name and no pass has read.
struct found_sibling {
  unique_fd fd;
  followed_file file;  // read from its start, then followed
  sibling_look look;
  off_t size = 0;
};

// After a rotation by rename, which may have been one of several: the unseen
// siblings (rotated_sibling.h) of the watched name as `file` last found it,
// given open into `found` oldest first, the newest kept where there are more
// than it holds; gives how many. `before` is the file as the pass found it
// known. A name is no more trusted than a log line: a link is not followed,
// only regular files are taken.
std::size_t find_unseen_siblings(const watched_file& file, const known_file& before,
                                 std::int64_t now_ms,
                                 found_sibling (&found)[max_followed]) noexcept;

// Takes the followed predecessor `i` out of the list, the later ones moving up.
void forget_followed(watched_file& file, std::size_t i) noexcept;

}  // namespace brantwick

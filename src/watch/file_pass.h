// One watched file's pass, read top to bottom: the file tracker plans it, each
// piece of work is read and its devices queued, the tracker keeps the books,
// and the retrievals that are due start.
#pragma once

#include "common/watch_config.h"
#include "files/watched_set.h"
#include "retrieve/queue.h"
#include "scan/piece_reader.h"

namespace brantwick {

// One visit of one file: its followed predecessors, the predecessor a rotation
// left, the file itself, then its retrievals. `books` tells what the pass read
// already under another name: that is not read again.
void check_watched_file(const watch_config& config, watched_file& file,
                        piece_reader& reader, pending_changes& pending,
                        read_books& books) noexcept;

// The same for a file that no other shares a pass with.
void check_watched_file(const watch_config& config, watched_file& file,
                        piece_reader& reader, pending_changes& pending) noexcept;

// Reads `file` from its offset to its end through the open descriptor `fd`,
// noting every marked piece in `pending`, and stores where the next pass
// resumes.
void scan_new_lines(const watch_config& config, watched_file& file, int fd,
                    piece_reader& reader, pending_changes& pending) noexcept;

}  // namespace brantwick

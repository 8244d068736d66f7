// The plain reader that the block reader must agree with: one piece at a time
// through a stdio stream, at most 254 characters, the way the loop was first
// described.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/notice_set.h"

namespace brantwick::testing {

struct read_outcome {
  std::vector<std::string>
      marked;        // text of each marked first piece, up to its first NUL
  off_t offset = 0;  // where the next pass resumes
  // How far the NULs that lead the line at `offset` reach, when the data ends
  // among them or in the short piece after them; `offset` otherwise.
  off_t nuls_to = 0;
  bool operator==(const read_outcome&) const = default;
};

// Reads `path` from `offset` with fgets, keeping back a last piece that is not
// yet whole (under 254 characters, no line feed). Only the first piece of a line
// is marked, when its text holds any of `notices`; `offset` begins a line when
// it is 0 or the byte before it is a line feed. At the start of a line its NULs
// are passed over first; they are kept back with the first piece after them.
read_outcome model_read(const std::string& path, off_t offset,
                        const notice_set& notices = default_notices());

// The block reader on the same file, for comparison, told how far the last
// pass found the NULs at `offset` to reach.
read_outcome block_read(const std::string& path, off_t offset,
                        const notice_set& notices = default_notices(), off_t nuls_to = 0);

}  // namespace brantwick::testing

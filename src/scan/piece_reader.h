// Reads the data appended to a log file since the last pass, by large blocks,
// and yields the marked pieces exactly as reading the file one line at a time,
// at most 254 characters per piece, would have yielded them. Only the first
// piece of a line counts: a later piece has no syslog header, so its fourth
// field is message text that the sender chose, not a device name.
//
// A crash of the log host leaves a hole of NUL bytes in the file, often
// thousands and with no line feed after them, and the syslog daemon goes on
// writing lines after it. So the NULs at the start of a line (right after a line
// feed, at the start of the file, or at an offset that begins a line) belong to
// no piece: the line and its first piece begin at its first other byte. A NUL
// anywhere else ends the text of its piece, and no line.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "scan/notice_search.h"

namespace brantwick {

// Characters in one piece of a line; a longer line is read as several pieces.
inline constexpr std::size_t piece_chars = 254;
// A piece with its terminating NUL.
using piece_buffer = char[piece_chars + 1];

inline constexpr std::size_t read_block_size = std::size_t{128} * 1024;

// Reading state for one file in one pass. Does not own the descriptor. Lives on
// the caller's stack; its buffer is fixed, whatever the size of the file.
struct piece_reader {
  // What makes a piece marked; outlives the reader, which tunes it on the
  // first large block it reads that is not mostly a hole of NULs.
  notice_finder* notices = &default_finder();
  int fd = -1;
  off_t buffer_pos = 0;       // file position of buffer[0]
  std::size_t length = 0;     // bytes held in buffer
  std::size_t search = 0;     // where the next marker search starts
  std::size_t complete = 0;   // every piece before this index has all its bytes
  std::size_t line_scan = 0;  // line feeds before this index have been accounted for
  // File position where the first piece of the line holding line_scan begins,
  // after the line's leading NULs.
  off_t line_start = 0;
  // File position where that line begins, before its leading NULs: the next pass
  // resumes here while the line's first piece is not whole.
  off_t line_head = 0;
  // The line's leading NULs may go on at line_scan: line_start is line_scan's
  // position until a byte that is not a NUL shows where the first piece begins.
  bool in_leading_nuls = false;
  // buffer[nuls_from, nuls_end) are the leading NULs of the last line that the
  // buffer holds, found when it was filled, so that a hole is crossed once.
  std::size_t nuls_from = 0;
  std::size_t nuls_end = 0;
  // Reading began inside a line: until its next line feed, line_start is only a
  // piece start of it, and no piece of it is a first piece.
  bool began_mid_line = false;
  bool at_end = false;
  off_t offset = 0;  // where the next pass resumes; final once reading ends
  off_t bytes_read = 0;
  // A held-back piece (under 254 bytes) is carried to the front, then a block.
  char buffer[read_block_size + piece_chars];
};

// Positions `fd` at `offset`, which is taken as the start of a piece, and
// prepares to read from there. The piece starts a line when `offset` is 0 or
// the byte before it is a line feed, and then begins after the NULs found at
// `offset`; a byte that cannot be read counts as none, so that a doubtful piece
// names no device. A NUL before `offset` tells no line start: it may as well lie
// inside a line. False, with errno from the failed seek, when the descriptor
// cannot be positioned; the reader is then not ready.
//
// `nuls_to`, where a pass that ended among the line's leading NULs found them
// to reach (nuls_reached), lets reading go on there instead: a hole is crossed
// once however long it stays at the end. It is ignored unless `offset` begins
// a line and it lies beyond `offset`.
bool start_reading(piece_reader& reader, int fd, off_t offset,
                   off_t nuls_to = 0) noexcept;

// After reading ends: how far the leading NULs of the line at `reader.offset`
// are known to reach, for the next pass's start_reading; `reader.offset`
// itself when the pass did not end among them.
off_t nuls_reached(const piece_reader& reader) noexcept;

// Fills `piece` with the next first piece of a line whose text (up to its first
// NUL) holds one of the notices, and returns true; false when the data is used
// up, with `reader.offset` where the next pass resumes. A last piece shorter
// than 254 characters with no line feed is not yet whole: it is left for a later
// pass. A read error ends the data like the end of the file, and so does a
// stop asked for (stop_requested), between two blocks.
//
// `reader.offset` is just after the last whole piece, except that a line's
// leading NULs are taken only together with its first piece: while that piece
// is not whole (the data ends among the NULs, or in the short piece right after
// them), `offset` is where the line begins, before the NULs. That place is 0 or
// follows a line feed, so the next pass knows it for a line start and skips
// the NULs again, with those written since: the hole may keep growing, and the
// piece after it is read once, when it is whole. Resuming after the NULs would
// leave a NUL before the offset, which does not tell a line start; so the next
// pass is told apart how far the NULs reach (nuls_reached), and a hole at the
// end of the data is read once. Where the file system reports holes, the
// NULs it holds as a hole are not read at all.
bool read_marked_piece(piece_reader& reader, piece_buffer& piece) noexcept;

}  // namespace brantwick

#include "scan/piece_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/daemon_signals.h"

namespace brantwick {

namespace {

// Enough of a log to tell which bytes it is made of.
constexpr std::size_t tune_sample_size = std::size_t{64} * 1024;

// Start of the piece that holds file position `pos`, in the line from `line`.
off_t piece_start(off_t line, off_t pos) noexcept {
  return line +
         (pos - line) / static_cast<off_t>(piece_chars) * static_cast<off_t>(piece_chars);
}

// File position of buffer byte `at`.
off_t position_of(const piece_reader& r, const char* at) noexcept {
  return r.buffer_pos + (at - r.buffer);
}

// The first byte in [at, end) that is not a NUL, or end. A line seldom begins
// with a NUL, so the first byte usually decides; a hole is crossed by words.
const char* skip_nuls(const char* at, const char* end) noexcept {
  if (at == end || *at != '\0') return at;
  constexpr std::size_t stride = 4 * sizeof(std::uint64_t);
  while (static_cast<std::size_t>(end - at) >= stride) {
    std::uint64_t words[4];
    std::memcpy(words, at, stride);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
    at += stride;
  }
  while (at != end && *at == '\0') ++at;
  return at;
}

// Moves the line start past the last line feed in buffer[line_scan, upto), and
// past the NULs that lead its line, as far as `upto`.
void account_line_feeds(piece_reader& r, std::size_t upto) noexcept {
  if (upto > r.line_scan) {
    const char* from = r.buffer + r.line_scan;
    const void* lf = memrchr(from, '\n', upto - r.line_scan);
    if (lf != nullptr) {
      from = static_cast<const char*>(lf) + 1;
      r.line_head = position_of(r, from);
      r.in_leading_nuls = true;
      r.began_mid_line = false;
    }
    if (r.in_leading_nuls) {
      const char* text = from == r.buffer + r.nuls_from
                             ? r.buffer + std::min(r.nuls_end, upto)
                             : skip_nuls(from, r.buffer + upto);
      r.line_start = position_of(r, text);
      r.in_leading_nuls = text == r.buffer + upto;
    }
  }
  r.line_scan = upto;
}

// Among a line's leading NULs with nothing held, passes over what the file
// system reports as a hole, which reads as NULs, without reading it: a crashed
// log host may leave gigabytes of it. Where holes are not reported, or the
// call fails, the bytes are read as before.
void skip_unwritten(piece_reader& r) noexcept {
  off_t data = lseek(r.fd, r.buffer_pos, SEEK_DATA);
  if (data < 0 && errno == ENXIO) data = lseek(r.fd, 0, SEEK_END);
  if (data > r.buffer_pos) {
    r.buffer_pos = data;
    r.line_start = data;
  }
  // Where the reading goes on, whatever the seeks did.
  (void)lseek(r.fd, r.buffer_pos, SEEK_SET);
}

// Keeps the piece that may still grow, reads the next block after it and works
// out which pieces are now whole. False when there is nothing more to read.
bool refill(piece_reader& r) noexcept {
  account_line_feeds(r, r.complete);
  const std::size_t kept = r.length - r.complete;
  std::memmove(r.buffer, r.buffer + r.complete, kept);
  r.buffer_pos += static_cast<off_t>(r.complete);
  r.length = kept;
  r.search = 0;
  r.complete = 0;
  r.line_scan = 0;
  // A line's leading NULs go with its first piece: until that piece is whole,
  // the next pass resumes where the line begins.
  r.offset = r.line_start < r.buffer_pos ? r.buffer_pos : r.line_head;

  // A stop asked for ends the data here, where every piece before is handled.
  if (stop_requested()) {
    r.at_end = true;
    return false;
  }
  if (kept == 0 && r.in_leading_nuls) skip_unwritten(r);
  ssize_t got;
  do {
    got = ::read(r.fd, r.buffer + kept, read_block_size);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    r.at_end = true;
    return false;
  }
  r.bytes_read += got;
  r.length += static_cast<std::size_t>(got);

  // Pieces are whole up to the last piece of the last line, whose first piece
  // begins after its leading NULs, if they begin in this block. While they run
  // to the end, all of the bytes read are taken and the piece waits: a hole may
  // be longer than the buffer.
  const void* lf = memrchr(r.buffer, '\n', r.length);
  const bool line_begins_here = lf != nullptr || r.in_leading_nuls;
  r.nuls_from = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - r.buffer) + 1
                : line_begins_here ? 0
                                   : r.length;
  r.nuls_end = static_cast<std::size_t>(
      skip_nuls(r.buffer + r.nuls_from, r.buffer + r.length) - r.buffer);
  const off_t last_line =
      line_begins_here ? r.buffer_pos + static_cast<off_t>(r.nuls_end) : r.line_start;
  r.complete = static_cast<std::size_t>(
      piece_start(last_line, r.buffer_pos + static_cast<off_t>(r.length)) - r.buffer_pos);
  // A block that is mostly a hole tells nothing of the log's bytes: the finder
  // waits for one that holds lines, instead of keeping its guess for good.
  if (!r.notices->tuned && r.length >= tune_sample_size &&
      r.nuls_end - r.nuls_from <= r.length / 2)
    tune_finder(*r.notices, r.buffer, r.length);
  return true;
}

// Whether `offset` begins a line: a pass that stopped after a whole piece with
// no line feed resumes inside that line.
bool starts_line(int fd, off_t offset) noexcept {
  if (offset == 0) return true;
  char before = 0;
  ssize_t got;
  do {
    got = ::pread(fd, &before, 1, offset - 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 && before == '\n';
}

bool is_nul_at(int fd, off_t at) noexcept {
  char byte = 1;
  ssize_t got;
  do {
    got = ::pread(fd, &byte, 1, at);
  } while (got < 0 && errno == EINTR);
  return got == 1 && byte == '\0';
}

}  // namespace

bool start_reading(piece_reader& reader, int fd, off_t offset, off_t nuls_to) noexcept {
  if (lseek(fd, offset, SEEK_SET) < 0) return false;
  reader.fd = fd;
  reader.began_mid_line = !starts_line(fd, offset);
  reader.in_leading_nuls = !reader.began_mid_line;
  // The NULs that lead the line were crossed by an earlier pass: reading goes
  // on after them, while the offset stays where the line begins.
  // A file written anew since then shows other bytes at either end of them.
  const off_t from = reader.in_leading_nuls && nuls_to > offset &&
                             is_nul_at(fd, offset) && is_nul_at(fd, nuls_to - 1) &&
                             lseek(fd, nuls_to, SEEK_SET) >= 0
                         ? nuls_to
                         : offset;
  if (from == offset && lseek(fd, offset, SEEK_SET) < 0) return false;
  reader.buffer_pos = from;
  reader.length = 0;
  reader.search = 0;
  reader.complete = 0;
  reader.line_scan = 0;
  reader.line_start = from;
  reader.line_head = offset;
  reader.nuls_from = 0;
  reader.nuls_end = 0;
  reader.at_end = false;
  reader.offset = offset;
  reader.bytes_read = 0;
  return true;
}

off_t nuls_reached(const piece_reader& reader) noexcept {
  const bool in_hole = !reader.began_mid_line && reader.offset == reader.line_head &&
                       reader.line_start > reader.line_head;
  return in_hole ? reader.line_start : reader.offset;
}

bool read_marked_piece(piece_reader& r, piece_buffer& piece) noexcept {
  for (;;) {
    while (r.search < r.complete) {
      // A notice that starts in a whole piece but runs past `complete` crosses
      // a piece end and does not count, so the search may stop just after it.
      const std::size_t window =
          std::min(r.length, r.complete + r.notices->longest - 1) - r.search;
      const notice_hit found = find_notice(*r.notices, r.buffer + r.search, window);
      const std::size_t hit = r.search + found.at;
      const std::size_t marker_size = found.size;
      if (found.at == window || hit >= r.complete) {
        r.search = r.complete;
        break;
      }
      account_line_feeds(r, hit);
      const auto start = static_cast<std::size_t>(
          piece_start(r.line_start, r.buffer_pos + static_cast<off_t>(hit)) -
          r.buffer_pos);
      if (r.began_mid_line || r.buffer_pos + static_cast<off_t>(start) != r.line_start) {
        // A later piece of its line: nothing before the next line feed counts.
        const void* lf = std::memchr(r.buffer + hit, '\n', r.complete - hit);
        r.search =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - r.buffer) + 1
               : r.complete;
        continue;
      }
      const std::size_t cut = std::min(start + piece_chars, r.length);
      const void* lf = std::memchr(r.buffer + hit, '\n', cut - hit);
      const std::size_t end =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - r.buffer) + 1
             : cut;
      // The piece's text ends at its first NUL, as a C string would.
      if (hit + marker_size <= end &&
          std::memchr(r.buffer + start, '\0', hit + marker_size - start) == nullptr) {
        std::memcpy(piece, r.buffer + start, end - start);
        piece[end - start] = '\0';
        r.search = end;
        return true;
      }
      r.search = hit + 1;
    }
    if (r.at_end || !refill(r)) return false;
  }
}

}  // namespace brantwick

// Finding any of the change notices in a block of bytes, in one sweep however
// many there are.
#pragma once

#include <cstddef>

#include "common/notice_set.h"

namespace brantwick {

// The notices with what the sweep compares: two bytes of each notice, at
// offsets `first` and `probe` that every notice has, chosen where log text
// rarely holds the notices' bytes. Pairs that several notices share are
// compared once. With several pairs, each has a bucket (a bit) in nibble
// tables, so that one lookup per offset compares all of them at once, and a
// third byte is compared the same way.
struct notice_finder {
  notice_set set;
  std::size_t shortest = 0;
  std::size_t longest = 0;
  std::size_t first = 0;
  std::size_t probe = 0;
  // A third offset that the tables compare too, against each bucket's notices;
  // `reach` is the furthest of the three.
  std::size_t third = 0;
  std::size_t reach = 0;
  struct byte_pair {
    unsigned char first = 0;
    unsigned char at_probe = 0;
  };
  byte_pair pairs[max_notices];
  std::size_t pair_count = 0;
  bool tuned = false;  // the offsets were chosen on the log's own bytes
  // Bucket bits by the low and the high nibble of the byte at each offset,
  // repeated for each 16-byte lane of the widest vector.
  static constexpr std::size_t table_size = 64;
  alignas(64) unsigned char first_low[table_size] = {};
  alignas(64) unsigned char first_high[table_size] = {};
  alignas(64) unsigned char probe_low[table_size] = {};
  alignas(64) unsigned char probe_high[table_size] = {};
  alignas(64) unsigned char third_low[table_size] = {};
  alignas(64) unsigned char third_high[table_size] = {};
  // The notices of each bucket, so that a candidate is checked against its own.
  unsigned char bucket_notices[8][max_notices] = {};
  unsigned char bucket_size[8] = {};
};

// Prepares the sweep for `set`, which must hold at least one notice, with
// offsets guessed from what log text is usually made of.
void prepare_finder(notice_finder& finder, const notice_set& set) noexcept;

// Offsets past this are not tried by tune_finder: the cost grows with their square.
inline constexpr std::size_t tune_offsets = 16;

// Chooses the offsets again by how often their bytes agree with the notices'
// in `sample`, a piece of the log itself, and marks the finder tuned. Any
// offsets find the same notices; the best ones leave fewest places to check.
void tune_finder(notice_finder& finder, const char* sample, std::size_t size) noexcept;

// The finder of the one default notice, shared by the readers that are given
// no other.
notice_finder& default_finder() noexcept;

struct notice_hit {
  std::size_t at;    // where the notice begins; the block's size when none does
  std::size_t size;  // of the shortest notice that begins there
};

// The first position in data[0, size) at which a notice lies whole within the
// block. NUL and high-bit bytes are ordinary bytes here.
notice_hit find_notice(const notice_finder& finder, const char* data,
                       std::size_t size) noexcept;

}  // namespace brantwick

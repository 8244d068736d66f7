// Arbitrary bytes, cut into arbitrary appends with a pass after each, must give
// the block reader exactly what the one-piece-at-a-time model gives, for the
// one notice or several.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "scan/model_reader.h"
#include "scan/piece_reader.h"

namespace {

using namespace brantwick;

// The first byte picks the notices: the default one, eight of different
// lengths that share first bytes, short ones that overlap, or notices cut
// from the input itself.
notice_set pick_notices(const std::uint8_t* data, std::size_t size, std::size_t& at) {
  notice_set set;
  if (size == 0) return default_notices();
  switch (data[at++] % 4) {
    case 0:
      return default_notices();
    case 1:
      for (const char* n :
           {"%SYS-5-CONFIG_I", "%SYS-SW1-5-CONFIG_I", "%VSHD-5-VSHD_SYSLOG_CONFIG_I",
            "%MGBL-CONFIG-6-DB_COMMIT", "%ASA-5-111005", "UI_COMMIT_COMPLETED",
            "CFGCHANGE", "Running configuration changed"})
        add_notice(set, n);
      return set;
    case 2:
      for (const char* n : {"ab", "abc", "b a", "%SYS-5-CONFIG_I"}) add_notice(set, n);
      return set;
    default:
      break;
  }
  // A count, then for each a length and its bytes.
  const std::size_t count = at < size ? data[at++] % 5 + 1 : 1;
  for (std::size_t i = 0; i < count && at < size; ++i) {
    std::size_t length = data[at++] % 12 + 2;
    if (length > size - at) break;
    add_notice(set, std::string_view(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  return set.count != 0 ? set : default_notices();
}

// A lead byte that appends a hole of NULs instead of input bytes, so that holes
// longer than a block cost the input two bytes.
constexpr std::uint8_t hole_lead = 0xef;

// The hole that the byte after hole_lead asks for: mostly up to a few pieces;
// from 224 on, up to half a block; from 248 on, from just under a block to
// half as long again. A long hole costs each pass that reads it again, and the
// finder is tuned again on each pass's first 64 KiB.
std::size_t hole_length(std::uint8_t n) {
  if (n < 224) return std::size_t{n} * 8;
  if (n < 248) return std::size_t{n - 223u} * 2700;
  return read_block_size - 300 + std::size_t{n - 248u} * 9000;
}

// All the holes of one input together, so that each pass stays quick: every
// pass reads a hole at the end of the file again.
constexpr std::size_t hole_budget = std::size_t{256} << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unique_fd file(memfd_create("log", 0));
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  off_t model_offset = 0, block_offset = 0, block_nuls_to = 0;
  std::size_t at = 0;
  const notice_set notices = pick_notices(data, size, at);
  // Each append is led by a byte that gives its length; lengths are scaled up
  // now and then so that appends cross the block size too. Or it is a hole of
  // NULs, as a crash of the log host leaves one, as long as the next byte says.
  std::size_t hole_left = hole_budget;
  while (at < size) {
    std::size_t length = data[at++];
    if (length == hole_lead) {
      length = at < size ? std::min(hole_length(data[at++]), hole_left) : 0;
      hole_left -= length;
      const std::string hole(length, '\0');
      if (write(file.get(), hole.data(), length) != static_cast<ssize_t>(length))
        std::abort();
    } else {
      if (length > hole_lead) length = (length - hole_lead) * 40000;
      if (length > size - at) length = size - at;
      if (write(file.get(), data + at, length) != static_cast<ssize_t>(length))
        std::abort();
      at += length;
    }
    const testing::read_outcome model = testing::model_read(path, model_offset, notices);
    // The block reader goes on after the NULs an earlier pass crossed; the
    // model reads them again, and both must still agree.
    const testing::read_outcome block =
        testing::block_read(path, block_offset, notices, block_nuls_to);
    if (!(model == block)) {
      std::fprintf(
          stderr, "readers disagree: offsets %lld and %lld, %zu and %zu pieces\n",
          static_cast<long long>(model.offset), static_cast<long long>(block.offset),
          model.marked.size(), block.marked.size());
      std::abort();
    }
    model_offset = model.offset;
    block_offset = block.offset;
    block_nuls_to = block.nuls_to;
  }
  return 0;
}

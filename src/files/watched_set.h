// Which files the patterns' matches add to the watched ones and which are let
// go; the bound on how many are watched at once; and the books that let a file
// reached by several names be read once. Pure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brantwick {

// Host names any sender can forge make files: the set is grown by strangers.
inline constexpr std::size_t max_watched_files = 100000;

// One watched file as the decision sees it.
struct set_member {
  std::string_view path;
  bool named = false;      // an operand named it: watched for the daemon's life
  bool following = false;  // renamed predecessors of it are still followed
};

struct set_change {
  std::vector<std::size_t> added;   // places in `matched` to watch from now on
  std::vector<std::size_t> let_go;  // places in `watched` no longer watched
};

// `matched`: what the patterns reach now, each path once. A match not watched
// yet is added; a file found by a pattern and matched no more is let go once
// nothing of it is left to follow.
set_change plan_watched_set(const std::vector<set_member>& watched,
                            const std::vector<std::string_view>& matched);

// Which of the matches (their modification times) are left out so that at most
// `room` remain: those modified longest ago, so that old files never keep a
// new one from being read. Ties go to the earlier place.
std::vector<bool> left_out_by_bound(const std::vector<std::int64_t>& modified,
                                    std::size_t room);

// A file by what it is, not by its name.
struct file_key {
  dev_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const file_key& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};

struct file_key_hash {
  std::size_t operator()(const file_key& key) const noexcept {
    return std::hash<std::uint64_t>()(key.inode * 0x9e3779b97f4a7c15ULL ^
                                      static_cast<std::uint64_t>(key.device));
  }
};

// How far each file was read in this pass and the one before, whichever name
// it was read by: a second name (a hard link, a link, a second path, a
// pattern's match, a renamed predecessor) goes on from there, never back.
struct read_books {
  std::unordered_map<file_key, off_t, file_key_hash> now;
  std::unordered_map<file_key, off_t, file_key_hash> before;
};

// Where a read of `key` meant to begin at `from` begins, the file `size` bytes
// long. What this pass read is never read again; what the pass before read
// only by a name that goes on reading (`from` past the start), since a file
// read from its start was found new or cut, and the books of a file replaced
// under the same number would be wrong.
off_t read_start(const read_books& books, const file_key& key, off_t from,
                 off_t size) noexcept;

// The read of `key` stopped at `reached`; false when memory ran out.
bool note_read(read_books& books, const file_key& key, off_t reached) noexcept;

// A new pass begins.
void turn_pass(read_books& books) noexcept;

}  // namespace brantwick

/*
 * Plans the watched set, bounds it by modification time, and keeps per-file read offsets over two
 * passes. Those offsets let a file reached by several names be read once. Paths are views into the
 * caller's strings.
 */
#include "files/watched_set.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <unordered_set>

namespace brantwick {

set_change plan_watched_set(const std::vector<set_member>& watched,
                            const std::vector<std::string_view>& matched) {
  set_change change;
  std::unordered_set<std::string_view> watched_paths;
  watched_paths.reserve(watched.size());
  for (const set_member& m : watched) watched_paths.insert(m.path);
  std::unordered_set<std::string_view> matched_paths(matched.begin(), matched.end());
  // Inserting into watched_paths also skips a path listed twice in `matched`, so only its first
  // place is added.
  for (std::size_t i = 0; i < matched.size(); ++i)
    if (watched_paths.insert(matched[i]).second) change.added.push_back(i);
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const set_member& m = watched[i];
    // A file an operand named, or whose predecessors are followed, stays even when no pattern
    // matches it.
    if (!m.named && !m.following && !matched_paths.contains(m.path))
      change.let_go.push_back(i);
  }
  return change;
}

std::vector<bool> left_out_by_bound(const std::vector<std::int64_t>& modified,
                                    std::size_t room) {
  std::vector<bool> out(modified.size(), false);
  if (modified.size() <= room) return out;
  std::vector<std::size_t> order(modified.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The newest first; nth_element keeps it linear for a year of daily files.
  const auto newer = [&](std::size_t a, std::size_t b) {
    // The index breaks ties, so the order is strict.
    return modified[a] != modified[b] ? modified[a] > modified[b] : a < b;
  };
  // nth_element gathers the `room` newest in front. Example: modified {5, 9, 5, 1} and room 2
  // leave out places 2 and 3.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(room),
                   order.end(), newer);
  for (std::size_t i = room; i < order.size(); ++i) out[order[i]] = true;
  return out;
}

off_t read_start(const read_books& books, const file_key& key, off_t from,
                 off_t size) noexcept {
  off_t start = from;
  // A recorded point past the current size is ignored. Example: 500 noted, size 400, so reading
  // begins at `from`.
  if (const auto it = books.now.find(key); it != books.now.end() && it->second <= size)
    start = std::max(start, it->second);
  if (from != 0)
    if (const auto it = books.before.find(key);
        it != books.before.end() && it->second <= size)
      start = std::max(start, it->second);
  return start;
}

bool note_read(read_books& books, const file_key& key, off_t reached) noexcept {
  try {
    // operator[] may allocate. On bad_alloc the map keeps what it had. The max means a noted point
    // never moves back.
    off_t& at = books.now[key];
    at = std::max(at, reached);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void turn_pass(read_books& books) noexcept {
  // This pass's book becomes the one before; the older book is dropped.
  books.before.swap(books.now);
  books.now.clear();
}

}  // namespace brantwick

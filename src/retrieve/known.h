// The devices whose retrieval succeeded lately. Any sender can name devices
// that do not exist and fill the queue with them; a device that a retrieval
// confirmed is real, and goes first. Oldest forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brantwick {

inline constexpr std::size_t max_known = 1'000'000;
// A device is known this long after its last success.
inline constexpr std::int64_t known_for_s = std::int64_t{30} * 86'400;

struct known_devices {
  // One known device, in a list from the least lately confirmed to the most.
  // 32 bytes, and its name on the heap: a million cost about 64 MB with the
  // index.
  struct entry {
    std::unique_ptr<char[]> name;
    std::uint64_t hash = 0;       // hash_text of the name
    std::uint32_t success_s = 0;  // wall-clock seconds of the last success
    std::uint32_t older = 0;      // index + 1 of the neighbours in the list; 0: none
    std::uint32_t newer = 0;
    std::uint8_t length = 0;
  };
  std::unique_ptr<entry[]> entries;
  std::size_t capacity = 0;
  std::size_t used = 0;      // entries[0, used) were ever handed out
  std::uint32_t free = 0;    // index + 1 of a free entry, chained by `newer`
  std::uint32_t oldest = 0;  // index + 1; 0: empty
  std::uint32_t newest = 0;
  std::size_t count = 0;
  // Open addressing on the hash: index + 1 of an entry, 0 for a free slot.
  std::unique_ptr<std::uint32_t[]> slots;
  std::size_t slot_count = 0;  // a power of two, or 0
};

// Whether `device` (of hash `hash`) succeeded within known_for_s of `now_s`.
bool is_known(const known_devices& known, std::string_view device, std::uint64_t hash,
              std::int64_t now_s) noexcept;

// Notes a success of `device` at `now_s`: it becomes the most lately confirmed,
// the least lately one forgotten beyond max_known. False when there was no room
// for it.
bool note_known(known_devices& known, std::string_view device, std::uint64_t hash,
                std::int64_t now_s) noexcept;

// Walks the known devices from the least lately confirmed: `index` starts at 0
// and is moved on; false at the end.
bool next_known(const known_devices& known, std::uint32_t& index,
                std::string_view& device, std::int64_t& success_s) noexcept;

// Forgets them all and gives back the room.
void clear_known(known_devices& known) noexcept;

}  // namespace brantwick

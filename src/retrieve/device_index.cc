/*
 * Implements device_index as a linear-probing hash table over a power-of-two array of slots.
 * Adding places an entry in the first free slot from its home and doubles the table, starting at
 * 64, before it passes half full. Lookup walks from the home slot until it reaches a free slot.
 * Removal shifts later entries back instead of leaving markers. Entries are not owned; short
 * device texts are copied into the slot so that most comparisons skip the entry.
 */
#include "retrieve/device_index.h"

#include <cstring>
#include <new>

#include "retrieve/notice.h"

namespace brantwick {

namespace {

std::size_t home(std::uint64_t hash, std::size_t capacity) noexcept {
  // Capacity is a power of two, so masking equals a modulo: hash 200 in 64 slots gives home 8.
  return static_cast<std::size_t>(hash) & (capacity - 1);
}

void place(device_index::slot* slots, std::size_t capacity,
           const device_index::slot& s) noexcept {
  std::size_t i = home(s.hash, capacity);
  while (slots[i].entry != nullptr) i = (i + 1) & (capacity - 1);
  // A free slot always exists, because the table is kept at most half full.
  slots[i] = s;
}

bool grow(device_index& index) noexcept {
  const std::size_t capacity = index.capacity ? index.capacity * 2 : 64;
  // Value-initialization nulls every entry, marking all slots free; on failure the old table is
  // left as it was.
  device_index::slot* slots = new (std::nothrow) device_index::slot[capacity]();
  if (slots == nullptr) return false;
  for (std::size_t i = 0; i < index.capacity; ++i) {
    const device_index::slot& old = index.slots[i];
    // Entries are re-placed by their stored hash, so no text is hashed again.
    if (old.entry != nullptr) place(slots, capacity, old);
  }
  index.slots.reset(slots);
  index.capacity = capacity;
  return true;
}

}  // namespace

const change_notice* find_device(const device_index& index, std::string_view device,
                                 std::uint64_t hash) noexcept {
  // An empty index may have capacity 0, where the mask would be meaningless.
  if (index.count == 0) return nullptr;
  for (std::size_t i = home(hash, index.capacity);; i = (i + 1) & (index.capacity - 1)) {
    const device_index::slot& s = index.slots[i];
    // A free slot ends the run: the entry would have been placed there.
    if (s.entry == nullptr) return nullptr;
    if (s.hash != hash) continue;
    // A length of 0xff exceeds the 15 inline bytes, so long texts are compared through the entry's
    // own string.
    if (s.length <= sizeof s.text) {
      if (device.size() == s.length && std::memcmp(s.text, device.data(), s.length) == 0)
        return s.entry;
    } else if (*s.entry->device == device) {
      return s.entry;
    }
  }
}

bool add_device(device_index& index, const change_notice* entry,
                std::uint64_t hash) noexcept {
  // At most half full, so that probes stay short.
  if (2 * (index.count + 1) > index.capacity && !grow(index)) return false;
  device_index::slot s{hash, entry, 0xff, {}};
  const std::string& device = *entry->device;
  if (device.size() <= sizeof s.text) {
    s.length = static_cast<std::uint8_t>(device.size());
    std::memcpy(s.text, device.data(), device.size());
  }
  place(index.slots.get(), index.capacity, s);
  ++index.count;
  return true;
}

void remove_device(device_index& index, const change_notice* entry,
                   std::uint64_t hash) noexcept {
  if (index.count == 0) return;
  const std::size_t mask = index.capacity - 1;
  std::size_t hole = home(hash, index.capacity);
  // Matched by pointer, not by text, so only this entry is removed.
  while (index.slots[hole].entry != entry) {
    if (index.slots[hole].entry == nullptr) return;
    hole = (hole + 1) & mask;
  }
  // Linear probing leaves no tombstones: every later slot of the run whose
  // home does not lie between the hole and itself moves back into the hole.
  for (std::size_t i = (hole + 1) & mask; index.slots[i].entry != nullptr;
       i = (i + 1) & mask) {
    const std::size_t want = home(index.slots[i].hash, index.capacity);
    // An entry stays when its home lies cyclically in (hole, i]: moving it would place it before
    // its home, and lookups would miss it. With 8 slots, hole 6 and i 1, home 7 stays and home 5
    // moves.
    const bool stays = hole < i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    index.slots[hole] = index.slots[i];
    hole = i;
  }
  // The last vacated slot is zeroed, so its null entry marks it free.
  index.slots[hole] = device_index::slot{};
  --index.count;
}

void clear_devices(device_index& index) noexcept {
  if (index.count == 0) return;
  std::memset(static_cast<void*>(index.slots.get()), 0,
              index.capacity * sizeof(device_index::slot));
  index.count = 0;
}

void release_devices(device_index& index) noexcept {
  // A small table stays, so that a queue of a few devices does not take and
  // give back its room at every pass.
  constexpr std::size_t kept_slots = 64;
  if (index.capacity <= kept_slots) {
    clear_devices(index);
    return;
  }
  // Capacity 0 afterwards, so the next add grows the table to 64 slots.
  index.slots.reset();
  index.capacity = 0;
  index.count = 0;
}

}  // namespace brantwick

/*
 * Keeps the devices whose retrieval succeeded lately, as entries in an array linked by index + 1
 * from the least to the most lately confirmed, and found through a slot table probed by hash and
 * then by name. note_known either refreshes a found entry and moves it to the newest end, or fills
 * a freed or new entry, growing the slot table to stay at most half full and the entry array by
 * doubling up to max_known. At max_known the oldest entry is forgotten first, and its entry is
 * chained for reuse through `newer`. is_known checks an entry's age against known_for_s, and
 * next_known walks the list.
 */
#include "retrieve/known.h"

#include <cstring>
#include <new>
#include <utility>

namespace brantwick {

namespace {

using entry = known_devices::entry;

std::string_view name_of(const entry& e) noexcept {
  return std::string_view(e.name.get(), e.length);
}

// The slot that holds `device`, or the free slot where it would go.
std::size_t slot_of(const known_devices& known, std::string_view device,
                    std::uint64_t hash) noexcept {
  // slot_count is a power of two, so the mask wraps the probe. The loop ends because note_known
  // keeps the table at most half full, so a free slot always exists.
  const std::size_t mask = known.slot_count - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const std::uint32_t at = known.slots[i];
    if (at == 0) return i;
    const entry& e = known.entries[at - 1];
    if (e.hash == hash && name_of(e) == device) return i;
  }
}

bool grow_slots(known_devices& known) noexcept {
  // Starts at 1024 slots and then doubles. Each slot is placed again at its own hash under the new
  // mask; the names need no comparison, since every entry is distinct.
  const std::size_t count = known.slot_count ? known.slot_count * 2 : 1024;
  std::unique_ptr<std::uint32_t[]> slots(new (std::nothrow) std::uint32_t[count]());
  if (!slots) return false;
  const std::size_t mask = count - 1;
  for (std::size_t i = 0; i < known.slot_count; ++i) {
    const std::uint32_t at = known.slots[i];
    if (at == 0) continue;
    std::size_t j = static_cast<std::size_t>(known.entries[at - 1].hash) & mask;
    while (slots[j] != 0) j = (j + 1) & mask;
    slots[j] = at;
  }
  known.slots = std::move(slots);
  known.slot_count = count;
  return true;
}

bool grow_entries(known_devices& known) noexcept {
  // Starts at 256 and doubles, clamped at max_known: 256·4096 = 1,048,576 becomes 1,000,000.
  // Moving the entries keeps their indices, so the list links and slots stay valid.
  std::size_t capacity = known.capacity ? known.capacity * 2 : 256;
  if (capacity > max_known) capacity = max_known;
  std::unique_ptr<entry[]> entries(new (std::nothrow) entry[capacity]);
  if (!entries) return false;
  for (std::size_t i = 0; i < known.used; ++i) entries[i] = std::move(known.entries[i]);
  known.entries = std::move(entries);
  known.capacity = capacity;
  return true;
}

// When the entry is at an end of the list, oldest or newest moves to its neighbour. The links are
// zeroed after, so the free chain can reuse `newer`.
void unlink(known_devices& known, std::uint32_t at) noexcept {
  entry& e = known.entries[at - 1];
  if (e.older != 0) {
    known.entries[e.older - 1].newer = e.newer;
  } else {
    known.oldest = e.newer;
  }
  if (e.newer != 0) {
    known.entries[e.newer - 1].older = e.older;
  } else {
    known.newest = e.older;
  }
  e.older = e.newer = 0;
}

void link_newest(known_devices& known, std::uint32_t at) noexcept {
  entry& e = known.entries[at - 1];
  e.older = known.newest;
  e.newer = 0;
  if (known.newest != 0) {
    known.entries[known.newest - 1].newer = at;
  } else {
    known.oldest = at;
  }
  known.newest = at;
}

// Takes the entry out of the index: linear probing leaves no tombstones.
void remove_slot(known_devices& known, std::size_t hole) noexcept {
  // This shifts later entries back. An entry whose home `want` lies cyclically in (hole, i] stays
  // reachable and stays. For example, with mask 7, hole 6 and i 1, a want of 7 stays, while a want
  // of 5 moves into slot 6 and slot 1 becomes the new hole.
  const std::size_t mask = known.slot_count - 1;
  for (std::size_t i = (hole + 1) & mask; known.slots[i] != 0; i = (i + 1) & mask) {
    const std::size_t want =
        static_cast<std::size_t>(known.entries[known.slots[i] - 1].hash) & mask;
    const bool stays = hole < i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    known.slots[hole] = known.slots[i];
    hole = i;
  }
  known.slots[hole] = 0;
}

void forget_oldest(known_devices& known) noexcept {
  const std::uint32_t at = known.oldest;
  entry& e = known.entries[at - 1];
  // The slot is found before the name is freed, because slot_of compares names.
  remove_slot(known, slot_of(known, name_of(e), e.hash));
  unlink(known, at);
  e.name.reset();
  e.newer = known.free;
  known.free = at;
  --known.count;
}

}  // namespace

bool is_known(const known_devices& known, std::string_view device, std::uint64_t hash,
              std::int64_t now_s) noexcept {
  if (known.count == 0) return false;
  const std::uint32_t at = known.slots[slot_of(known, device, hash)];
  // A success exactly known_for_s old no longer counts.
  return at != 0 && now_s - known.entries[at - 1].success_s < known_for_s;
}

bool note_known(known_devices& known, std::string_view device, std::uint64_t hash,
                std::int64_t now_s) noexcept {
  // length is a uint8_t, so names of 1 to 255 bytes are kept.
  if (device.empty() || device.size() > UINT8_MAX) return false;
  const auto when = static_cast<std::uint32_t>(now_s < 0 ? 0 : now_s);
  if (known.count != 0) {
    const std::uint32_t at = known.slots[slot_of(known, device, hash)];
    if (at != 0) {
      known.entries[at - 1].success_s = when;
      unlink(known, at);
      link_newest(known, at);
      return true;
    }
  }
  // Forgetting comes before growing, so count never exceeds max_known and the clamped array always
  // has room.
  if (known.count == max_known) forget_oldest(known);
  // At most half full, so that probes stay short.
  if (2 * (known.count + 1) > known.slot_count && !grow_slots(known)) return false;
  // The array grows only when no freed entry is waiting and every handed-out one is in use.
  if (known.free == 0 && known.used == known.capacity && !grow_entries(known))
    return false;
  std::unique_ptr<char[]> name(new (std::nothrow) char[device.size()]);
  if (!name) return false;
  std::memcpy(name.get(), device.data(), device.size());
  std::uint32_t at;
  if (known.free != 0) {
    at = known.free;
    known.free = known.entries[at - 1].newer;
  } else {
    at = static_cast<std::uint32_t>(++known.used);
  }
  entry& e = known.entries[at - 1];
  e.name = std::move(name);
  e.length = static_cast<std::uint8_t>(device.size());
  e.hash = hash;
  e.success_s = when;
  link_newest(known, at);
  // The slot is looked up again because grow_slots may have rebuilt the table. The device is
  // absent, so this gives a free slot.
  known.slots[slot_of(known, device, hash)] = at;
  ++known.count;
  return true;
}

bool next_known(const known_devices& known, std::uint32_t& index,
                std::string_view& device, std::int64_t& success_s) noexcept {
  // An index of 0 starts at the oldest entry; otherwise the walk follows `newer`.
  index = index == 0 ? known.oldest : known.entries[index - 1].newer;
  if (index == 0) return false;
  const entry& e = known.entries[index - 1];
  device = name_of(e);
  success_s = e.success_s;
  return true;
}

void clear_known(known_devices& known) noexcept {
  known = known_devices();
}

}  // namespace brantwick

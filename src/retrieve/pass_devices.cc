#include "retrieve/pass_devices.h"

#include <new>

#include "retrieve/notice.h"
#include "retrieve/running.h"

namespace brantwick {

namespace {

// More devices than can be queued and running in one pass would be dropped in
// any case: beyond them none is noted, and each is taken as new.
constexpr std::size_t max_pass_devices = max_queued + max_retrievals;

constexpr std::size_t small_capacity = 64;

// 0 marks a free slot, so a hash of 0 is filed as 1.
std::uint64_t stored(std::uint64_t hash) noexcept {
  return hash == 0 ? 1 : hash;
}

// The slot that holds `hash`, or the free slot where it belongs.
std::size_t slot_of(const pass_devices& devices, std::uint64_t hash) noexcept {
  const std::size_t mask = devices.capacity - 1;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  while (devices.slots[at] != 0 && devices.slots[at] != hash) at = (at + 1) & mask;
  return at;
}

// Doubles the room (or makes the first), keeping at most half of it in use.
bool grow(pass_devices& devices) noexcept {
  const std::size_t capacity =
      devices.capacity == 0 ? small_capacity : devices.capacity * 2;
  std::unique_ptr<std::uint64_t[]> slots(new (std::nothrow) std::uint64_t[capacity]());
  if (!slots) return false;
  pass_devices grown{std::move(slots), capacity, devices.count};
  for (std::size_t i = 0; i < devices.capacity; ++i)
    if (devices.slots[i] != 0)
      grown.slots[slot_of(grown, devices.slots[i])] = devices.slots[i];
  devices = std::move(grown);
  return true;
}

}  // namespace

bool first_in_pass(pass_devices& devices, std::uint64_t hash) noexcept {
  hash = stored(hash);
  if (devices.capacity != 0 && devices.slots[slot_of(devices, hash)] == hash)
    return false;
  if (devices.count >= max_pass_devices) return true;
  if ((devices.count + 1) * 2 > devices.capacity && !grow(devices)) return true;
  devices.slots[slot_of(devices, hash)] = hash;
  ++devices.count;
  return true;
}

void unmark_in_pass(pass_devices& devices, std::uint64_t hash) noexcept {
  if (devices.capacity == 0) return;
  hash = stored(hash);
  std::size_t hole = slot_of(devices, hash);
  if (devices.slots[hole] != hash) return;
  // Linear probing leaves no tombstones: later slots of the run move back.
  const std::size_t mask = devices.capacity - 1;
  for (std::size_t i = (hole + 1) & mask; devices.slots[i] != 0; i = (i + 1) & mask) {
    const std::size_t want = static_cast<std::size_t>(devices.slots[i]) & mask;
    const bool stays = hole < i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    devices.slots[hole] = devices.slots[i];
    hole = i;
  }
  devices.slots[hole] = 0;
  --devices.count;
}

void forget_pass_devices(pass_devices& devices) noexcept {
  if (devices.capacity > small_capacity) {
    devices = pass_devices{};
    return;
  }
  for (std::size_t i = 0; i < devices.capacity; ++i) devices.slots[i] = 0;
  devices.count = 0;
}

}  // namespace brantwick

// The devices that notices named in the current pass. The log host may write
// one message into several watched files, and a device started from the
// first would otherwise be queued once more by the next, as a running
// retrieval is: one message, several retrievals. Across passes that rule
// still holds, as a later notice may tell of a later change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brantwick {

// Kept by their keyed hash alone (hash_text), which no sender can make collide
// without the key: a name costs 8 bytes, and nothing is copied.
struct pass_devices {
  std::unique_ptr<std::uint64_t[]> slots;  // 0 marks a free slot
  std::size_t capacity = 0;                // a power of two, or 0
  std::size_t count = 0;
};

// Whether the device of `hash` is named for the first time in this pass; notes
// it. True also when it cannot be noted (no room could be had, or more were
// named than can be queued and running at once), so that a notice is never
// lost to this.
bool first_in_pass(pass_devices& devices, std::uint64_t hash) noexcept;

// Takes the device of `hash` back out: its notice was not queued after all.
void unmark_in_pass(pass_devices& devices, std::uint64_t hash) noexcept;

// At the start of a pass: forgets them all, and gives back the room a large
// pass took.
void forget_pass_devices(pass_devices& devices) noexcept;

}  // namespace brantwick

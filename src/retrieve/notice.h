// One queued device: the record that the queue links and its index points at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/watch_config.h"

namespace brantwick {

// Devices that may wait at once: any sender can name new ones, and each costs
// memory. A notice of a new device beyond them is dropped and counted.
inline constexpr std::size_t max_queued = 100'000;

// Lives from the reading of its line until its retriever is started, in that
// pass or a later one.
struct change_notice {
  std::optional<std::string> device;  // always set once the entry is queued
  std::optional<std::string> detail;  // none if its copy failed
  std::unique_ptr<change_notice> next;
  const watched_file* file = nullptr;  // whose reading found it; none once forgotten
  std::uint64_t hash = 0;              // hash_text of the device
  // Monotonic ms before which it does not start: its settle delay, or its
  // retry's time; 0: at once.
  std::int64_t due_ms = 0;
  // Retrievals of it that ended in a failure that may pass; 0 for a device
  // that has not failed.
  unsigned tries = 0;
  std::int64_t first_failed_wall_ms = 0;  // the first of them; 0: none
  // A retrieval of it succeeded lately: it starts before the devices that are
  // not known.
  bool known = false;
};

}  // namespace brantwick

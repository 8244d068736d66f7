// One queued device: the record that the queue links and its index points at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/watch_config.h"

namespace brantwick {

// Lives from the reading of its line until its retriever is started, in that
// pass or a later one.
struct change_notice {
  std::optional<std::string> device;  // always set once the entry is queued
  std::optional<std::string> detail;  // none if its copy failed
  std::unique_ptr<change_notice> next;
  const watched_file* file = nullptr;  // whose reading found it; none once forgotten
  std::uint64_t hash = 0;              // hash_text of the device
};

}  // namespace brantwick

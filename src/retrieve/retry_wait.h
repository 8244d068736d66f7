// The queued devices that wait for a retry, earliest due first: a binary heap
// that owns its entries, so that finding the next due one costs the same
// however many wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "retrieve/notice.h"

namespace brantwick {

struct retry_wait {
  std::unique_ptr<std::unique_ptr<change_notice>[]> items;
  std::size_t count = 0;
  std::size_t capacity = 0;
};

// Adds `entry` by its due_ms; false, leaving `entry` with the caller, when
// the heap could not grow.
bool push_retry(retry_wait& wait, std::unique_ptr<change_notice>& entry) noexcept;

// The earliest due_ms, or INT64_MAX when none waits.
std::int64_t next_retry_ms(const retry_wait& wait) noexcept;

// Takes out the earliest entry; there must be one.
std::unique_ptr<change_notice> pop_retry(retry_wait& wait) noexcept;

// Forgets every entry and gives back the room.
void clear_retries(retry_wait& wait) noexcept;

}  // namespace brantwick

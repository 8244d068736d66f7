/*
 * Holds notices waiting for a retry in a binary min-heap on due_ms, stored in an owned array.
 * push_retry sifts a new entry up, pop_retry moves the last entry to the root and sifts it down,
 * and next_retry_ms reads the root. Entries with equal due_ms come out in no set order.
 */
#include "retrieve/retry_wait.h"

#include <new>
#include <utility>

namespace brantwick {

namespace {

bool earlier(const std::unique_ptr<change_notice>& a,
             const std::unique_ptr<change_notice>& b) noexcept {
  return a->due_ms < b->due_ms;
}

bool grow(retry_wait& wait) noexcept {
  // Starts at 64 and then doubles; the moved entries keep their heap positions.
  const std::size_t capacity = wait.capacity ? wait.capacity * 2 : 64;
  std::unique_ptr<std::unique_ptr<change_notice>[]> items(
      new (std::nothrow) std::unique_ptr<change_notice>[capacity]());
  if (!items) return false;
  for (std::size_t i = 0; i < wait.count; ++i) items[i] = std::move(wait.items[i]);
  wait.items = std::move(items);
  wait.capacity = capacity;
  return true;
}

}  // namespace

bool push_retry(retry_wait& wait, std::unique_ptr<change_notice>& entry) noexcept {
  // On failure `entry` is not moved, so the caller still owns it.
  if (wait.count == wait.capacity && !grow(wait)) return false;
  std::size_t i = wait.count++;
  wait.items[i] = std::move(entry);
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!earlier(wait.items[i], wait.items[parent])) break;
    std::swap(wait.items[i], wait.items[parent]);
    i = parent;
  }
  return true;
}

std::int64_t next_retry_ms(const retry_wait& wait) noexcept {
  // INT64_MAX for an empty heap makes a loop on `next_retry_ms(...) <= now` stop.
  return wait.count == 0 ? INT64_MAX : wait.items[0]->due_ms;
}

// Expects at least one waiting entry, as next_retry_ms lets a caller check.
std::unique_ptr<change_notice> pop_retry(retry_wait& wait) noexcept {
  std::unique_ptr<change_notice> top = std::move(wait.items[0]);
  --wait.count;
  if (wait.count == 0) return top;
  wait.items[0] = std::move(wait.items[wait.count]);
  for (std::size_t i = 0;;) {
    const std::size_t left = 2 * i + 1;
    const std::size_t right = left + 1;
    std::size_t least = i;
    if (left < wait.count && earlier(wait.items[left], wait.items[least])) least = left;
    if (right < wait.count && earlier(wait.items[right], wait.items[least]))
      least = right;
    if (least == i) break;
    std::swap(wait.items[i], wait.items[least]);
    i = least;
  }
  return top;
}

void clear_retries(retry_wait& wait) noexcept {
  // One at a time: an entry's chain of next is empty while it waits.
  for (std::size_t i = 0; i < wait.count; ++i) wait.items[i].reset();
  wait.items.reset();
  wait.count = 0;
  wait.capacity = 0;
}

}  // namespace brantwick

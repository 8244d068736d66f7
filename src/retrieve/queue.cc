#include "retrieve/queue.h"

#include <malloc.h>

#include <climits>
#include <new>

#include "common/alloc_seam.h"
#include "common/log_event.h"
#include "common/monotonic_clock.h"
#include "common/text.h"

namespace brantwick {

change_notice* find_queued(pending_changes& pending, std::string_view device,
                           std::uint64_t hash) noexcept {
  if (pending.index_complete)
    // The index files every queued entry, and the queue owns them all.
    return const_cast<change_notice*>(find_device(pending.devices, device, hash));
  for (change_notice* entry = pending.head.next.get(); entry; entry = entry->next.get())
    if (entry->device && *entry->device == device) return entry;
  for (std::size_t i = 0; i < pending.retries.count; ++i) {
    change_notice* entry = pending.retries.items[i].get();
    if (entry->device && *entry->device == device) return entry;
  }
  return nullptr;
}

bool is_pending(const pending_changes& pending, std::string_view device,
                std::uint64_t hash) noexcept {
  return find_queued(const_cast<pending_changes&>(pending), device, hash) != nullptr;
}

bool wait_for_retry(pending_changes& pending,
                    std::unique_ptr<change_notice>& entry) noexcept {
  change_notice* kept = entry.get();
  if (!push_retry(pending.retries, entry)) return false;
  ++pending.queued;
  ++pending.changes;
  if (pending.index_complete && !add_device(pending.devices, kept, kept->hash))
    pending.index_complete = false;
  return true;
}

namespace {

// Links `entry` at the end of its group: the known devices, or the rest.
void link_in_group(pending_changes& pending,
                   std::unique_ptr<change_notice> entry) noexcept {
  change_notice* kept = entry.get();
  change_notice* after = kept->known ? pending.known_tail : pending.tail;
  kept->next = std::move(after->next);
  after->next = std::move(entry);
  if (pending.tail == after) pending.tail = kept;
  if (kept->known) pending.known_tail = kept;
}

// Drops the newest queued device that is not known, to make room for a known
// one; false when every queued device is known or waits for a retry.
bool drop_newest_unknown(pending_changes& pending) noexcept {
  if (pending.tail == pending.known_tail) return false;
  change_notice* before = pending.known_tail;
  while (before->next.get() != pending.tail) before = before->next.get();
  unlink_notice(pending, *before, *pending.tail);
  return true;
}

}  // namespace

void release_due_retries(pending_changes& pending, std::int64_t now_ms) noexcept {
  // Filed in the index already, and counted.
  while (next_retry_ms(pending.retries) <= now_ms)
    link_in_group(pending, pop_retry(pending.retries));
}

bool queue_device(const watch_config& config, pending_changes& pending,
                  const watched_file& file, std::string_view device, std::uint64_t hash,
                  std::string_view detail) noexcept {
  if (is_pending(pending, device, hash)) return true;
  // No clock read for a notice while no device is known.
  const bool known = pending.known.count != 0 &&
                     is_known(pending.known, device, hash, wall_clock_ms() / 1000);
  if (pending.queued >= max_queued) {
    // This notice, or the newest one of a stranger that makes room for it.
    if (pending.dropped != UINT_MAX) ++pending.dropped;
    ++pending.figures.notices_dropped;
    if (!known || !drop_newest_unknown(pending)) return true;
  }

  change_notice* entry = allocation_should_fail(alloc_site::pending_entry)
                             ? nullptr
                             : new (std::nothrow) change_notice;
  if (entry == nullptr) {
    log_event(config, sev_critical, "Memory allocation failed [1d]");
    return false;
  }
  if (!copy_text(entry->device, device, alloc_site::device_text)) {
    log_event(config, sev_critical, "Memory allocation failed [2d]");
    delete entry;
    return false;
  }
  entry->hash = hash;
  entry->file = &file;
  entry->known = known;
  // Read now: a settle delay counts from here, and later notices of the same
  // device do not move it.
  if (config.settle_delay != 0)
    entry->due_ms =
        monotonic_ms() + static_cast<std::int64_t>(config.settle_delay) * 1000;
  append_notice(pending, std::unique_ptr<change_notice>(entry));
  if (!copy_text(entry->detail, detail, alloc_site::detail_text)) {
    log_event(config, sev_critical, "Memory allocation failed [3d]");
  }
  return true;
}

void append_notice(pending_changes& pending,
                   std::unique_ptr<change_notice> entry) noexcept {
  change_notice* kept = entry.get();
  link_in_group(pending, std::move(entry));
  ++pending.queued;
  ++pending.changes;
  // The entry stays even without its index slot: a change is never dropped
  // for want of one.
  if (pending.index_complete && !add_device(pending.devices, kept, kept->hash))
    pending.index_complete = false;
}

std::unique_ptr<change_notice> unlink_notice(pending_changes& pending,
                                             change_notice& before,
                                             change_notice& entry) noexcept {
  // Also from an incomplete index, which still holds the entries filed before it
  // stopped growing.
  remove_device(pending.devices, &entry, entry.hash);
  if (pending.tail == &entry) pending.tail = &before;
  if (pending.known_tail == &entry) pending.known_tail = &before;
  std::unique_ptr<change_notice> taken = std::move(before.next);
  before.next = std::move(taken->next);
  --pending.queued;
  if (!pending.head.next && pending.retries.count == 0) {
    // A queue that once held thousands gives its memory back once empty.
    const bool was_large = pending.devices.capacity > 1024;
    release_devices(pending.devices);
    pending.index_complete = true;
    if (was_large) malloc_trim(0);
  }
  return taken;
}

void clear_pending(pending_changes& pending) noexcept {
  while (pending.head.next) {
    std::unique_ptr<change_notice> rest = std::move(pending.head.next->next);
    pending.head.next = std::move(rest);
  }
  pending.tail = &pending.head;
  pending.known_tail = &pending.head;
  clear_retries(pending.retries);
  pending.queued = 0;
  clear_devices(pending.devices);
  pending.index_complete = true;
}

}  // namespace brantwick

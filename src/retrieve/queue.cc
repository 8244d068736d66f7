#include "retrieve/queue.h"

#include <malloc.h>

#include <climits>
#include <new>

#include "common/alloc_seam.h"
#include "common/log_event.h"
#include "common/text.h"

namespace brantwick {

bool is_pending(const pending_changes& pending, std::string_view device,
                std::uint64_t hash) noexcept {
  if (pending.index_complete)
    return find_device(pending.devices, device, hash) != nullptr;
  for (const change_notice* entry = pending.head.next.get(); entry;
       entry = entry->next.get()) {
    if (entry->device && *entry->device == device) return true;
  }
  return false;
}

void queue_device(const watch_config& config, pending_changes& pending,
                  const watched_file& file, std::string_view device,
                  std::string_view detail) noexcept {
  const std::uint64_t hash = hash_text(device);
  if (is_pending(pending, device, hash)) return;
  if (pending.queued >= max_queued) {
    if (pending.dropped != UINT_MAX) ++pending.dropped;
    return;
  }

  change_notice* entry = allocation_should_fail(alloc_site::pending_entry)
                             ? nullptr
                             : new (std::nothrow) change_notice;
  if (entry == nullptr) {
    log_event(config, sev_critical, "Memory allocation failed [1d]");
    return;
  }
  if (!copy_text(entry->device, device, alloc_site::device_text)) {
    log_event(config, sev_critical, "Memory allocation failed [2d]");
    delete entry;
    return;
  }
  entry->hash = hash;
  entry->file = &file;
  append_notice(pending, std::unique_ptr<change_notice>(entry));
  if (!copy_text(entry->detail, detail, alloc_site::detail_text)) {
    log_event(config, sev_critical, "Memory allocation failed [3d]");
  }
}

void append_notice(pending_changes& pending,
                   std::unique_ptr<change_notice> entry) noexcept {
  change_notice* kept = entry.get();
  pending.tail->next = std::move(entry);
  pending.tail = kept;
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
  std::unique_ptr<change_notice> taken = std::move(before.next);
  before.next = std::move(taken->next);
  --pending.queued;
  if (!pending.head.next) {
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
  pending.queued = 0;
  clear_devices(pending.devices);
  pending.index_complete = true;
}

}  // namespace brantwick

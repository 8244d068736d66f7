/*
 * Turns one log line into a queued change. split_change_line finds the device field for the line's
 * layout and cuts the line after it. note_change_line then drops lines that have no usable host,
 * lines that are the daemon's own messages and devices already queued, and appends the rest. The
 * queue is a singly linked list that hangs off a head sentinel and has a tail pointer. A device
 * index is consulted only while index_complete holds. append_notice, unlink_notice and
 * clear_pending keep the list, the tail, the queued count and the index in step.
 */
#include "watch/change_notice.h"

#include <malloc.h>

#include <climits>
#include <new>

#include "common/alloc_seam.h"
#include "common/log_event.h"
#include "common/text.h"

namespace brantwick {

namespace {

// RFC 5424 writes "-" for a host it does not know.
bool is_nil_host(line_layout layout, const char* line, std::size_t start,
                 std::size_t end) noexcept {
  return layout == line_layout::rfc5424 && end == start + 1 && line[start] == '-';
}

}  // namespace

// Writes a NUL into `line`. Runs of field spaces count as one separator. For example, "a b  dev
// rest" with a device field of 3 gives the device "dev " and the detail "rest": the device keeps
// its space run except for the run's last byte, which becomes the NUL.
std::optional<split_line> split_change_line(char* line) noexcept {
  const line_layout layout = layout_of(line);
  const int device = device_field(layout);
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  for (int field = 1; field <= device; ++field) {
    end = start;
    while (line[end] != '\0' && !is_field_space(line[end])) ++end;
    if (line[end] == '\0') {
      // The piece ends inside this field: only a device field that has begun
      // still names a device, and nothing is left for the detail.
      if (field < device || end == start) return std::nullopt;
      // The detail returned here points at the line's terminating NUL, so it is empty.
      return split_line{line + start, line + end, layout,
                        is_nil_host(layout, line, start, end)};
    }
    // Computed on the field's own bytes, before the spaces after it are skipped.
    const bool nil = is_nil_host(layout, line, start, end);
    while (is_field_space(line[end + 1])) ++end;
    next = end + 1;
    if (field < device) {
      start = next;
    } else if (nil) {
      // A "-" host returns at once with no_host set and the line left uncut, and the caller drops
      // it.
      return split_line{line + start, line + next, layout, true};
    }
  }
  line[end] = '\0';
  return split_line{line + start, line + next, layout, false};
}

bool is_own_message(const split_line& split) noexcept {
  constexpr std::string_view tag = "brantfetch[";
  const std::string_view detail = split.detail;
  if (detail.substr(0, tag.size()) == tag) return true;
  // RFC 5424 gives the identity a field of its own, the pid the next.
  constexpr std::string_view app = "brantfetch";
  return split.layout == line_layout::rfc5424 && detail.substr(0, app.size()) == app &&
         detail.size() > app.size() && is_field_space(detail[app.size()]);
}

// A complete index gives a hashed lookup. Otherwise every entry is compared by text, and entries
// without a device are skipped.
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

namespace {}  // namespace

void note_change_line(const watch_config& config, pending_changes& pending,
                      watched_file& file, char* line) noexcept {
  const std::optional<split_line> split = split_change_line(line);
  if (!split || split->no_host || is_own_message(*split)) return;
  if (split->layout == line_layout::unknown && !file.unknown_layout_reported) {
    file.unknown_layout_reported = true;
    log_event(config, sev_warning,
              "Logfile '%s' has lines in a layout brantwick does not know; devices are "
              "taken from their fourth field",
              file.path ? file.path->c_str() : "");
  }
  const std::string_view device = split->device;
  const std::uint64_t hash = hash_text(device);
  if (is_pending(pending, device, hash)) return;
  // At the limit the line is only counted. The dropped count stops at UINT_MAX instead of wrapping
  // to 0.
  if (pending.queued >= max_queued) {
    if (pending.dropped != UINT_MAX) ++pending.dropped;
    return;
  }

  // allocation_should_fail can force this allocation to fail, which exercises the path below.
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
  // The entry is already queued, so a failed detail copy leaves it in the queue without a detail
  // instead of losing the change.
  if (!copy_text(entry->detail, split->detail, alloc_site::detail_text)) {
    log_event(config, sev_critical, "Memory allocation failed [3d]");
  }
}

// `changes` grows with each append and is never lowered here, unlike `queued`. An empty queue's
// tail is the head sentinel.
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

// `before` must be the node whose next is `entry`, the head sentinel for the first. The removed
// node is handed back still owned.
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
  // An empty list is wholly indexed, so the index restarts complete. malloc_trim runs only when
  // more than 1024 slots were freed.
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
  // Each node's successor is moved out before the node is freed, so a long list is freed one node
  // at a time instead of through a chain of nested destructors.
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

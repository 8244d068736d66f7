#include "retrieve/running.h"

#include <poll.h>

#include <cstdint>
#include <utility>

namespace brantwick {

std::int64_t next_deadline_ms(std::int64_t started_ms, std::int64_t terminated_ms,
                              std::uint32_t deadline_s) noexcept {
  if (terminated_ms != 0) return terminated_ms + kill_grace_ms;
  if (deadline_s == 0) return INT64_MAX;
  return started_ms + static_cast<std::int64_t>(deadline_s) * 1000;
}

deadline_step plan_deadline(std::int64_t started_ms, std::int64_t terminated_ms,
                            std::uint32_t deadline_s, std::int64_t now_ms) noexcept {
  if (now_ms < next_deadline_ms(started_ms, terminated_ms, deadline_s))
    return deadline_step::none;
  return terminated_ms == 0 ? deadline_step::terminate : deadline_step::kill;
}

bool is_retrieving(const running_retrievals& running, std::string_view device,
                   std::uint64_t hash) noexcept {
  for (std::size_t i = 0; i < running.count; ++i) {
    const running_retrievals::child& c = running.children[i];
    if (c.hash == hash && c.device && *c.device == device) return true;
  }
  return false;
}

void add_retrieval(running_retrievals& running,
                   running_retrievals::child child) noexcept {
  running.children[running.count++] = std::move(child);
}

void end_retrieval(running_retrievals& running, std::size_t index) noexcept {
  running_retrievals::child& last = running.children[running.count - 1];
  if (index != running.count - 1) running.children[index] = std::move(last);
  last = running_retrievals::child{};
  --running.count;
}

bool collect_ended(running_retrievals& running) noexcept {
  pollfd fds[max_retrievals];
  for (std::size_t i = 0; i < running.count; ++i)
    fds[i] = pollfd{running.children[i].pidfd.get(), POLLIN, 0};
  // A negative descriptor is skipped by poll: that child is known by its pid
  // alone, and note_ended looks at it.
  if (poll(fds, running.count, 0) < 0) return false;
  bool freed = false;
  // From the end, so that moving the last child into a freed place keeps the
  // descriptors still to be looked at where they were.
  for (std::size_t i = running.count; i-- > 0;) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    end_retrieval(running, i);
    freed = true;
  }
  return freed;
}

}  // namespace brantwick

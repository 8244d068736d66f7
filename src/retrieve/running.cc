/*
 * Deadline, retry and exit-status decisions for retriever processes, kept free of clocks and
 * signals so callers pass in times, plus bookkeeping for a fixed table of running children and a
 * ring of let-go pids. find_ended polls the children's pidfds and marks ended ones by position;
 * end_retrieval then moves the last child into the freed place, so positions shift after every
 * end. next_deadline_ms and plan_deadline share one escalation from SIGTERM to SIGKILL to letting
 * go.
 */
#include "retrieve/running.h"

#include <poll.h>

#include <cstdint>
#include <utility>

namespace brantwick {

std::int64_t next_deadline_ms(std::int64_t started_ms, std::int64_t terminated_ms,
                              std::uint32_t deadline_s, std::int64_t killed_ms) noexcept {
  // The latest step taken decides the next change. With a 30 s deadline and a start at 1000, the
  // deadline falls at 31000. After a SIGTERM at 31000, the next change is at 41000.
  if (killed_ms != 0) return killed_ms + kill_grace_ms;
  if (terminated_ms != 0) return terminated_ms + kill_grace_ms;
  if (deadline_s == 0) return INT64_MAX;
  return started_ms + static_cast<std::int64_t>(deadline_s) * 1000;
}

deadline_step plan_deadline(std::int64_t started_ms, std::int64_t terminated_ms,
                            std::uint32_t deadline_s, std::int64_t now_ms,
                            std::int64_t killed_ms) noexcept {
  // Comparing with next_deadline_ms keeps the two functions agreeing on the moment the decision
  // changes.
  if (now_ms < next_deadline_ms(started_ms, terminated_ms, deadline_s, killed_ms))
    return deadline_step::none;
  if (killed_ms != 0) return deadline_step::let_go;
  return terminated_ms == 0 ? deadline_step::terminate : deadline_step::kill;
}

void note_released(running_retrievals& running, pid_t pid) noexcept {
  constexpr std::size_t most = running_retrievals::max_released;
  // When the ring is full, everything shifts left by one, dropping released[0], the oldest, to
  // make room at the end.
  if (running.released_count == most) {
    for (std::size_t i = 1; i < most; ++i) running.released[i - 1] = running.released[i];
    --running.released_count;
  }
  running.released[running.released_count++] = pid;
}

bool is_retrieving(const running_retrievals& running, std::string_view device,
                   std::uint64_t hash) noexcept {
  for (std::size_t i = 0; i < running.count; ++i) {
    const running_retrievals::child& c = running.children[i];
    // The hash is compared first because it is cheap. A child with no device never matches.
    if (c.hash == hash && c.device && *c.device == device) return true;
  }
  return false;
}

void add_retrieval(running_retrievals& running,
                   running_retrievals::child child) noexcept {
  // There is no bounds check: the caller must see count below max_retrievals.
  running.children[running.count++] = std::move(child);
}

void end_retrieval(running_retrievals& running, std::size_t index) noexcept {
  // This is a swap-remove, so order is not kept; count must be above zero and index below count.
  running_retrievals::child& last = running.children[running.count - 1];
  if (index != running.count - 1) running.children[index] = std::move(last);
  // Resetting the vacated last slot drops its strings, and also its descriptor when the ended
  // child was itself the last.
  last = running_retrievals::child{};
  --running.count;
}

bool find_ended(const running_retrievals& running,
                bool (&ended)[max_retrievals]) noexcept {
  pollfd fds[max_retrievals];
  for (std::size_t i = 0; i < running.count; ++i) {
    // A child without a pidfd gives poll a negative fd, whose revents stays 0.
    fds[i] = pollfd{running.children[i].pidfd.get(), POLLIN, 0};
    ended[i] = false;
  }
  // A negative descriptor is skipped by poll: that child is known by its pid
  // alone, and is looked at through it.
  if (poll(fds, running.count, 0) < 0) return false;
  for (std::size_t i = 0; i < running.count; ++i)
    ended[i] = fds[i].fd >= 0 && fds[i].revents != 0;
  return true;
}

retrieval_outcome outcome_of(bool by_signal, int code) noexcept {
  // Any signal, the deadline's included, counts as a failure that may pass.
  if (by_signal || code == status_try_later) return retrieval_outcome::retry;
  return code == 0 ? retrieval_outcome::success : retrieval_outcome::failed;
}

retry_plan plan_retry(std::uint32_t delay_s, unsigned tries, std::int64_t first_failed_ms,
                      std::int64_t now_ms, int jitter_permille) noexcept {
  if (delay_s == 0) return {retry_step::never, 0};
  // Giving up is measured on the wall clock from the first failure, not from this one.
  if (now_ms - first_failed_ms >= give_up_after_ms) return {retry_step::give_up, 0};
  const std::int64_t first = static_cast<std::int64_t>(delay_s) * 1000;
  // A first delay longer than an hour becomes the cap itself, so it is never shortened.
  const std::int64_t cap = first > retry_cap_ms ? first : retry_cap_ms;
  std::int64_t delay = first;
  for (unsigned t = 1; t < tries && delay < cap; ++t) delay *= 2;
  if (delay > cap) delay = cap;
  if (jitter_permille > 1000) jitter_permille = 1000;
  if (jitter_permille < -1000) jitter_permille = -1000;
  // Dividing by 10,000 turns ±1000 permille into ±10 %. For example, 480000 with jitter 500 gives
  // 504000, and the division truncates toward zero.
  delay += delay * jitter_permille / 10'000;
  return {retry_step::retry, delay};
}

unsigned delay_seconds_said(std::int64_t delay_ms) noexcept {
  // Rounds half up: 1499 ms says 1, 1500 ms says 2, and 400 ms rounds to 0, which is raised to 1.
  const std::int64_t seconds = (delay_ms + 500) / 1000;
  return seconds < 1 ? 1U : static_cast<unsigned>(seconds);
}

}  // namespace brantwick

// The retrievals that are running, each known by a process descriptor that
// becomes readable when its child ends, although the kernel reaps the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/figures.h"
#include "common/unique_fd.h"
#include "common/watch_config.h"

namespace brantwick {

// Retrievals that may run at once: a pass may name thousands of devices, and
// one process each would exhaust the host.
inline constexpr std::size_t max_retrievals = 64;

struct running_retrievals {
  struct child {
    unique_fd pidfd;  // none when the child was gone before it could be opened
    pid_t pid = 0;
    std::uint64_t hash = 0;  // hash_text of the device
    std::optional<std::string> device;
    // Kept so that a retrieval cut short by a stop is queued again in the state.
    std::optional<std::string> detail;
    const watched_file* file = nullptr;
    std::int64_t started_ms = 0;     // monotonic time of the fork
    std::int64_t terminated_ms = 0;  // when it was sent SIGTERM; 0: not yet
    std::int64_t killed_ms = 0;      // when it was sent SIGKILL; 0: not yet
    unsigned tries = 0;              // as its queue entry had them
    std::int64_t first_failed_wall_ms = 0;
  };
  // children[0, count) are in use, in no particular order.
  child children[max_retrievals];
  std::size_t count = 0;
  // Processes let go while they still ran (they could not be ended): still
  // children of the daemon, reaped once they end. The oldest is forgotten
  // when more are let go.
  static constexpr std::size_t max_released = 256;
  pid_t released[max_released] = {};
  std::size_t released_count = 0;
};

// A retrieval past its deadline gets SIGTERM, SIGKILL this much later if its
// process still runs, and is let go this much after that: its place is freed.
inline constexpr std::int64_t kill_grace_ms = 10'000;

enum class deadline_step { none, terminate, kill, let_go };

// The pure decision for a running retrieval started at `started_ms`, sent
// SIGTERM at `terminated_ms` and SIGKILL at `killed_ms` (0: not yet), under a
// deadline of `deadline_s` seconds (0: none), at `now_ms`.
deadline_step plan_deadline(std::int64_t started_ms, std::int64_t terminated_ms,
                            std::uint32_t deadline_s, std::int64_t now_ms,
                            std::int64_t killed_ms = 0) noexcept;

// When that decision next changes, or INT64_MAX when it never will.
std::int64_t next_deadline_ms(std::int64_t started_ms, std::int64_t terminated_ms,
                              std::uint32_t deadline_s,
                              std::int64_t killed_ms = 0) noexcept;

// Remembers `pid`, let go while it runs, to be reaped once it ends.
void note_released(running_retrievals& running, pid_t pid) noexcept;

// The exit status that asks for a later try (EX_TEMPFAIL): the device did not
// answer, the archive is down. A child that cannot run its retriever ends so.
inline constexpr int status_try_later = 75;

// The pure reading of how a retriever ended: by a signal (the deadline's
// among them) or status_try_later, a failure that may pass; status 0 done;
// any other status a failure for good.
retrieval_outcome outcome_of(bool by_signal, int code) noexcept;

// Retries: the first `delay_s` seconds after the failure, each next one twice
// as far, at most an hour (or `delay_s` if longer), each moved by up to 10 %
// either way; given up once the first failure is a day old.
inline constexpr std::int64_t retry_cap_ms = 3'600'000;
inline constexpr std::int64_t give_up_after_ms = 86'400'000;

enum class retry_step { retry, never, give_up };

struct retry_plan {
  retry_step step = retry_step::never;
  std::int64_t delay_ms = 0;
};

// The pure schedule after the `tries`-th failure (1 for the first), the first
// of them at wall-clock `first_failed_ms`, now `now_ms`; `jitter_permille`,
// from -1000 to 1000, moves the delay by up to a tenth.
retry_plan plan_retry(std::uint32_t delay_s, unsigned tries, std::int64_t first_failed_ms,
                      std::int64_t now_ms, int jitter_permille) noexcept;

// The delay as a message says it: whole seconds, rounded, at least 1.
unsigned delay_seconds_said(std::int64_t delay_ms) noexcept;

// Whether a retrieval of `device` (of hash `hash`) is running.
bool is_retrieving(const running_retrievals& running, std::string_view device,
                   std::uint64_t hash) noexcept;

// Takes a place; there must be one free.
void add_retrieval(running_retrievals& running, running_retrievals::child child) noexcept;

// Marks in `ended` the children whose descriptors tell that they have ended,
// without waiting; a child without a descriptor is not marked here. False
// when the descriptors cannot be looked at.
bool find_ended(const running_retrievals& running,
                bool (&ended)[max_retrievals]) noexcept;

// Frees the place `index` and closes its descriptor.
void end_retrieval(running_retrievals& running, std::size_t index) noexcept;

}  // namespace brantwick

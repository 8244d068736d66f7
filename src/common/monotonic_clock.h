// The clock that waits, deadlines and quiet spells are measured by: it never
// jumps with the wall clock.
#pragma once

#include <cstdint>

namespace brantwick {

// Milliseconds of CLOCK_MONOTONIC. Keeps errno.
std::int64_t monotonic_ms() noexcept;

// Milliseconds since the epoch by CLOCK_REALTIME, for what must outlive the
// process (a retry's time across a reboot) or be shown. Keeps errno.
std::int64_t wall_clock_ms() noexcept;

// A failure that lasts is told the first time and then at most this often.
inline constexpr std::int64_t repeat_report_ms = 60'000;

// Whether a lasting failure last told at `told_ms` (0: not yet, or it ended
// since) is to be told at `now_ms`; if so, notes `now_ms` there.
bool report_due(std::int64_t& told_ms, std::int64_t now_ms) noexcept;

}  // namespace brantwick

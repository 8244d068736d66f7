#include "common/monotonic_clock.h"

#include <cerrno>
#include <ctime>

namespace brantwick {

namespace {

std::int64_t clock_ms(clockid_t clock) noexcept {
  const int saved_errno = errno;
  timespec now{};
  clock_gettime(clock, &now);
  errno = saved_errno;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

std::int64_t monotonic_ms() noexcept {
  return clock_ms(CLOCK_MONOTONIC);
}

std::int64_t wall_clock_ms() noexcept {
  return clock_ms(CLOCK_REALTIME);
}

bool report_due(std::int64_t& told_ms, std::int64_t now_ms) noexcept {
  if (told_ms != 0 && now_ms - told_ms < repeat_report_ms) return false;
  told_ms = now_ms;
  return true;
}

}  // namespace brantwick

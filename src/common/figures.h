// What the daemon has done since its start, for a metrics collector: counters
// that only grow, and the times of its last pass and last success.
#pragma once

#include <cstdint>

namespace brantwick {

// How a retrieval ended, as counted.
enum class retrieval_outcome { success, retry, failed, given_up };
inline constexpr int retrieval_outcomes = 4;

struct daemon_figures {
  std::uint64_t notices = 0;          // marked pieces that named a device
  std::uint64_t notices_dropped = 0;  // for want of room in the queue
  std::uint64_t retrievals_started = 0;
  std::uint64_t retrievals_ended[retrieval_outcomes] = {};  // by retrieval_outcome
  std::uint64_t retrievals_deadline = 0;  // ended for running past the deadline
  std::uint64_t bytes_read = 0;
  std::int64_t start_wall_ms = 0;         // wall-clock times, ms since the epoch
  std::int64_t last_pass_wall_ms = 0;     // 0: none yet
  std::int64_t last_success_wall_ms = 0;  // 0: none yet
};

}  // namespace brantwick

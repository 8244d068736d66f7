// The metrics file: written whole beside its old self and renamed over it, so
// that a collector never reads half of it; after what changed it, at most
// every metrics_write_gap_ms, and at a stop.
#pragma once

#include <cstdint>

#include "metrics/text.h"

namespace brantwick {

inline constexpr std::int64_t metrics_write_gap_ms = 5000;

struct metrics_keeper {
  std::uint64_t written = 0;  // fingerprint of what was last written
  bool any_written = false;
  std::int64_t attempted_at_ms = 0;  // monotonic; 0: none yet
  std::int64_t failed_at_ms = 0;     // a failure last reported; 0 once one works
};

// The pure decision: when (monotonic ms, `now_ms` or later) the file is to be
// written for a snapshot of fingerprint `fingerprint`; INT64_MAX when nothing
// changed since the last write.
std::int64_t metrics_write_due(const metrics_keeper& keeper, std::uint64_t fingerprint,
                               std::int64_t now_ms) noexcept;

// A fingerprint that differs whenever the text would.
std::uint64_t metrics_fingerprint(const metrics_snapshot& snapshot) noexcept;

// Writes `text` to `path`: a temporary file beside it, mode 0644, renamed over
// it. False with errno set when it could not; the old file then stays.
bool write_metrics_file(const char* path, const char* text, std::size_t size) noexcept;

}  // namespace brantwick

// The daemon's figures in the Prometheus text exposition format: a HELP and a
// TYPE line for each metric, then its samples. Everything here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/figures.h"

namespace brantwick {

// What a metrics file shows: the counters, and the gauges read when it is
// written.
struct metrics_snapshot {
  daemon_figures figures;
  std::uint64_t log_messages_lost = 0;
  std::uint64_t queued_devices = 0;
  std::uint64_t retries_waiting = 0;
  std::uint64_t running_retrievals = 0;
  std::uint64_t watched_files = 0;
};

// Room that the whole text always fits in.
inline constexpr std::size_t metrics_text_room = 8192;

// Writes the text into `out`; gives its length.
std::size_t metrics_text(const metrics_snapshot& snapshot,
                         char (&out)[metrics_text_room]) noexcept;

// Escapes `text` as a HELP line (`label` false: backslash and line feed) or a
// label value (`label` true: the double quote too) into `out`, which has room
// for twice its size; gives the length written.
std::size_t escape_metric_text(std::string_view text, bool label, char* out) noexcept;

}  // namespace brantwick

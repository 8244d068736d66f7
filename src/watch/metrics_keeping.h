// When and what the daemon writes to its metrics file (-M).
#pragma once

#include <cstdint>

#include "common/watch_config.h"
#include "metrics/file.h"
#include "retrieve/queue.h"

namespace brantwick {

// The figures and gauges as they stand.
metrics_snapshot take_metrics(const watch_config& config,
                              const pending_changes& pending) noexcept;

// Writes the metrics file if a write is due now (always when `stopping`), and
// reports a failure, at most once a minute while it lasts; gives when the next
// write falls due, or INT64_MAX. Nothing without a metrics file.
std::int64_t keep_metrics(const watch_config& config, const pending_changes& pending,
                          metrics_keeper& keeper, bool stopping) noexcept;

}  // namespace brantwick

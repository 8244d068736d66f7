// Reading one piece of work of a pass: a watched file or one of its
// predecessors, from where its plan says, with every marked piece's device
// queued.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/watch_config.h"
#include "files/pass_plan.h"
#include "retrieve/queue.h"
#include "scan/piece_reader.h"

namespace brantwick {

// Splits the marked piece `line` and queues its device unless it is queued
// already or was named before in this pass (by this file or another). A line of a layout
// brantwick does not know is reported once for `file`, whose reading found it.
void note_change_line(const watch_config& config, pending_changes& pending,
                      watched_file& file, char* line) noexcept;

// Reads `work` to its end, noting every marked piece for `file`; gives where
// the next read resumes, or none, with errno from the failed seek, when the
// descriptor cannot be positioned.
std::optional<off_t> read_work_through(const watch_config& config, watched_file& file,
                                       const read_work& work, piece_reader& reader,
                                       pending_changes& pending) noexcept;

}  // namespace brantwick

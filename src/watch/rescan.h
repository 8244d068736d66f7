// The patterns' matches taken into the watch list: new files watched, those
// matched no more let go, the bound kept.
#pragma once

#include "common/watch_config.h"
#include "retrieve/queue.h"

namespace brantwick {

// Looks for what the patterns match now and changes the watch list to it. At
// the start the files found are read as named ones are; later each new one is
// said. A file let go whose devices still wait keeps its name for them.
void refresh_watched_set(watch_config& config, const pending_changes& pending,
                         bool at_start) noexcept;

}  // namespace brantwick

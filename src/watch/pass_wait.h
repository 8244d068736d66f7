// The wait between two passes, during which ended retrievals make room for
// queued ones. With an interval of 0 it lasts until a watched file changes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/watch_config.h"
#include "metrics/file.h"
#include "retrieve/queue.h"
#include "state/file.h"
#include "watch/service_status.h"

namespace brantwick {

// The status of the watched files as a pass began: a change between then and
// the setting of the watches is not slept through. Its room is taken once, at
// the first snapshot; without it every file is looked at after a second.
struct pass_snapshot {
  struct file_status {
    const watched_file* file = nullptr;
    bool present = false;
    struct stat status {};
    int file_wd = -1;  // the watches of the current wait
    int directory_wd = -1;
    static_assert(max_followed == 8, "one -1 for each followed file");
    int followed_wd[max_followed] = {-1, -1, -1, -1, -1, -1, -1, -1};
  };
  std::unique_ptr<file_status[]> files;
  std::size_t count = 0;
  std::uint64_t generation = 0;  // of the watch list the files point into
  // The patterns' directories, whose every change of names wakes the wait.
  const std::vector<std::string>* directories = nullptr;
  std::unique_ptr<int[]> directory_wds;
  std::size_t directory_wd_count = 0;
};

void take_snapshot(const watch_config& config, pass_snapshot& snapshot) noexcept;

// Returns when the next pass is due: after `config.interval` seconds, or with
// an interval of 0 as soon as a watched file or its directory changes and at
// the latest after a second. Starts queued retrievals as places free. The
// watch is made for this wait and closed with it: outside the wait the daemon
// holds no descriptor but those of its running retrievals. A state or metrics
// write that falls due within the wait is made then, and so is the service
// manager's status when retrievals end or start.
void wait_for_next_pass(const watch_config& config, pending_changes& pending,
                        pass_snapshot& before, state_keeper& state,
                        metrics_keeper& metrics, service_status& status) noexcept;

}  // namespace brantwick

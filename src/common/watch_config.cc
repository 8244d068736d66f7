#include "common/watch_config.h"

#include <new>

namespace brantwick {

bool make_followed_room(watched_file& file) noexcept {
  if (!file.followed) file.followed.reset(new (std::nothrow) followed_file[max_followed]);
  return static_cast<bool>(file.followed);
}

void free_watch_list(std::unique_ptr<watched_file>& first) noexcept {
  while (first) {
    std::unique_ptr<watched_file> rest = std::move(first->next);
    first->path.reset();
    first = std::move(rest);
  }
}

}  // namespace brantwick

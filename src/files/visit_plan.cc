/*
 * Chooses the watch-list places a pass visits, whether the pass is a full one, and whether the
 * patterns' matches are looked for anew.
 */
#include "files/visit_plan.h"

#include <algorithm>
#include <numeric>

namespace brantwick {

// Example: fired {3, 1, 9}, standing {1} and count 5 give {1, 3}; 9 is past the list.
std::vector<std::size_t> files_to_visit(const wake_facts& facts, std::size_t count) {
  std::vector<std::size_t> visit;
  if (facts.every_file) {
    visit.resize(count);
    std::iota(visit.begin(), visit.end(), std::size_t{0});
    return visit;
  }
  visit.reserve(facts.fired.size() + facts.standing.size());
  for (const std::vector<std::size_t>* from : {&facts.fired, &facts.standing})
    std::copy_if(from->begin(), from->end(), std::back_inserter(visit),
                 [count](std::size_t place) { return place < count; });
  // The watch list's order, which is the command line's: each file once.
  std::sort(visit.begin(), visit.end());
  visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
  return visit;
}

// Example: last full pass at 0 gives no full pass at 599999 and a full pass at 600000.
bool full_pass_due(bool first, bool events_lost, std::int64_t now_ms,
                   std::int64_t last_full_ms) noexcept {
  return first || events_lost || now_ms - last_full_ms >= full_pass_every_ms;
}

bool matches_due(bool full, bool pattern_directory_changed,
                 bool pattern_directory_unwatched) noexcept {
  return full || pattern_directory_changed || pattern_directory_unwatched;
}

}  // namespace brantwick

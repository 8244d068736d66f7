#include "files/rotated_sibling.h"

#include <algorithm>
#include <iterator>

namespace brantwick {

namespace {

bool ends_with(std::string_view text, std::string_view end) noexcept {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool is_compressed(std::string_view name) noexcept {
  constexpr std::string_view suffixes[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".Z"};
  return std::any_of(std::begin(suffixes), std::end(suffixes),
                     [name](std::string_view suffix) { return ends_with(name, suffix); });
}

}  // namespace

bool is_rotated_name(std::string_view name, std::string_view watched) noexcept {
  if (watched.empty() || name.size() < watched.size() + 2) return false;
  if (name.substr(0, watched.size()) != watched) return false;
  const char joint = name[watched.size()];
  if (joint != '.' && joint != '-' && joint != '_') return false;
  return !is_compressed(name.substr(watched.size()));
}

bool is_unseen_sibling(std::string_view name, std::string_view watched,
                       const sibling_look& look, std::int64_t last_read_ns) noexcept {
  if (!look.regular || look.known || !is_rotated_name(name, watched)) return false;
  // A file born before the known one was last read was there to be read then,
  // as the watched file or beside it, and is no part of this rotation.
  const std::int64_t since = look.birth_ns != 0 ? look.birth_ns : look.changed_ns;
  return since > last_read_ns;
}

bool older_sibling(const sibling_look& a, const sibling_look& b) noexcept {
  if (a.birth_ns != 0 && b.birth_ns != 0 && a.birth_ns != b.birth_ns)
    return a.birth_ns < b.birth_ns;
  return a.changed_ns < b.changed_ns;
}

}  // namespace brantwick

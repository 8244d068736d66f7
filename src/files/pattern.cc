/*
 * Matches glob(7) patterns one `/`-separated part at a time and splits a pattern into a leading
 * directory with no wildcard and the parts that follow it. `set_end` and `in_set` handle a `[...]`
 * set for `matches_from`, which backs up only to the last `*`. `split_at_wildcards` uses
 * `part_has_wildcard` to find where the fixed directory ends and `unescaped_part` to strip its
 * escapes.
 */
#include "files/pattern.h"

namespace brantwick {

namespace {

// Where the set that opens at `at` (just after its `[`) closes, or npos when
// it never does: then the `[` is a plain character, as glob(7) has it.
std::size_t set_end(std::string_view part, std::size_t at) noexcept {
  std::size_t i = at;
  // A `!` or `^` negates, and a `]` right after it or after the `[` is a member, so "[]a]" is a
  // set of `]` and `a`.
  if (i < part.size() && (part[i] == '!' || part[i] == '^')) ++i;
  if (i < part.size() && part[i] == ']') ++i;
  for (; i < part.size(); ++i) {
    // An escaped byte is skipped, so `\]` never closes the set.
    if (part[i] == '\\' && i + 1 < part.size()) {
      ++i;
    } else if (part[i] == ']') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether `c` is in the set between `from` and `end` (its `]`).
bool in_set(std::string_view part, std::size_t from, std::size_t end, char c) noexcept {
  bool negated = false;
  std::size_t i = from;
  if (part[i] == '!' || part[i] == '^') {
    negated = true;
    ++i;
  }
  bool found = false;
  while (i < end) {
    char low = part[i];
    if (low == '\\' && i + 1 < end) low = part[++i];
    ++i;
    char high = low;
    // A `-` makes a range only when a byte follows it before the `]`: in "[a-]" the `-` is a plain
    // member.
    if (i + 1 < end && part[i] == '-') {
      high = part[i + 1];
      if (high == '\\' && i + 2 < end) {
        high = part[i + 2];
        ++i;
      }
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high))
      found = true;
  }
  // For a negated set the result flips: `^a` with `c` = 'b' gives true.
  return found != negated;
}

// Backtracking over the last `*` only: linear in practice, never exponential.
bool matches_from(std::string_view part, std::string_view name) noexcept {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star_p = std::string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    bool step = false;
    std::size_t next_p = p;
    if (p < part.size()) {
      const char c = part[p];
      if (c == '*') {
        while (p < part.size() && part[p] == '*') ++p;
        star_p = p;
        star_n = n;
        continue;
      }
      if (c == '?') {
        step = true;
        next_p = p + 1;
      } else if (c == '[' && set_end(part, p + 1) != std::string_view::npos) {
        const std::size_t end = set_end(part, p + 1);
        step = in_set(part, p + 1, end, name[n]);
        next_p = end + 1;
      } else if (c == '\\' && p + 1 < part.size()) {
        step = part[p + 1] == name[n];
        next_p = p + 2;
      } else {
        step = c == name[n];
        next_p = p + 1;
      }
    }
    if (step) {
      p = next_p;
      ++n;
    } else if (star_p != std::string_view::npos) {
      p = star_p;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < part.size() && part[p] == '*') ++p;
  return p == part.size();
}

}  // namespace

bool is_pattern(std::string_view operand) noexcept {
  for (std::size_t i = 0; i < operand.size(); ++i) {
    const char c = operand[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?' || c == '[') {
      return true;
    }
  }
  return false;
}

bool part_has_wildcard(std::string_view part) noexcept {
  return is_pattern(part);
}

bool part_matches(std::string_view part, std::string_view name) noexcept {
  if (!name.empty() && name[0] == '.' && (part.empty() || part[0] != '.')) return false;
  return matches_from(part, name);
}

std::string unescaped_part(std::string_view part) {
  std::string plain;
  plain.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    // A trailing lone `\` is kept as itself.
    if (part[i] == '\\' && i + 1 < part.size()) ++i;
    plain.push_back(part[i]);
  }
  return plain;
}

split_pattern split_at_wildcards(std::string_view pattern) {
  split_pattern split;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The `<=` takes the text after the last `/`; empty parts from "//" or a trailing `/` are
  // dropped.
  while (at <= pattern.size()) {
    std::size_t slash = pattern.find('/', at);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (slash > at) parts.push_back(pattern.substr(at, slash - at));
    at = slash + 1;
  }
  const bool absolute = !pattern.empty() && pattern[0] == '/';
  std::size_t first = 0;
  while (first + 1 < parts.size() && !part_has_wildcard(parts[first])) ++first;
  // With no wildcard at all, the last part stays a part: "/var/log/app.log" gives fixed "/var/log"
  // and parts ["app.log"].
  if (first < parts.size() && !part_has_wildcard(parts[first])) first = parts.size() - 1;
  split.fixed.assign(absolute ? 1 : 0, '/');
  for (std::size_t i = 0; i < first; ++i) {
    if (!split.fixed.empty() && split.fixed.back() != '/') split.fixed.push_back('/');
    const std::string part = unescaped_part(parts[i]);
    split.fixed.append(part.data(), part.size());
  }
  // A relative pattern whose first part has a wildcard is searched from ".".
  if (split.fixed.empty()) split.fixed.assign(1, '.');
  for (std::size_t i = first; i < parts.size(); ++i) split.parts.emplace_back(parts[i]);
  return split;
}

}  // namespace brantwick

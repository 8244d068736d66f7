#include "scan/change_line.h"

#include "common/text.h"

namespace brantwick {

namespace {

// RFC 5424 writes "-" for a host it does not know, and a log host that turns
// such a message into a traditional line keeps it: in no layout is it a device.
bool is_nil_host(const char* line, std::size_t start, std::size_t end) noexcept {
  return end == start + 1 && line[start] == '-';
}

}  // namespace

std::optional<split_line> split_change_line(char* line) noexcept {
  const line_layout layout = layout_of(line);
  const int device = device_field(layout);
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  for (int field = 1; field <= device; ++field) {
    end = start;
    while (line[end] != '\0' && !is_field_space(line[end])) ++end;
    if (line[end] == '\0') {
      // The piece ends inside this field: only a device field that has begun
      // still names a device, and nothing is left for the detail.
      if (field < device || end == start) return std::nullopt;
      return split_line{line + start, line + end, layout, is_nil_host(line, start, end)};
    }
    const bool nil = is_nil_host(line, start, end);
    while (is_field_space(line[end + 1])) ++end;
    next = end + 1;
    if (field < device) {
      start = next;
    } else if (nil) {
      return split_line{line + start, line + next, layout, true};
    }
  }
  line[end] = '\0';
  return split_line{line + start, line + next, layout, false};
}

bool is_own_message(const split_line& split) noexcept {
  constexpr std::string_view tag = "brantfetch[";
  const std::string_view detail = split.detail;
  if (detail.substr(0, tag.size()) == tag) return true;
  // RFC 5424 gives the identity a field of its own, the pid the next.
  constexpr std::string_view app = "brantfetch";
  return split.layout == line_layout::rfc5424 && detail.substr(0, app.size()) == app &&
         detail.size() > app.size() && is_field_space(detail[app.size()]);
}

}  // namespace brantwick

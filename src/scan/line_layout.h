// Which field of a syslog line names the sending host. The first field tells
// the layout: a file written with the traditional timestamp has the host in
// its fourth field, but in a file written with an RFC 3339 timestamp the
// fourth field is message text that any user of any sender chooses.
#pragma once

namespace brantwick {

enum class line_layout {
  traditional,  // "Mar  3 10:15:02 host ...": the host is field 4
  rfc3339,      // "2026-12-13T03:00:00.123+00:00 host ...": field 2
  rfc5424,      // "<189>1 2026-12-13T03:00:02Z host app ...": field 3
  unknown,      // anything else: field 4, as the traditional layout
};

// The layout of the NUL-terminated `line`, from its first one or two fields.
line_layout layout_of(const char* line) noexcept;

// The field, counted from 1, that names the device in `layout`.
constexpr int device_field(line_layout layout) noexcept {
  switch (layout) {
    case line_layout::rfc3339:
      return 2;
    case line_layout::rfc5424:
      return 3;
    case line_layout::traditional:
    case line_layout::unknown:
      break;
  }
  return 4;
}

}  // namespace brantwick

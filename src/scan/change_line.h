// A marked piece cut into the device that its layout names and the rest.
#pragma once

#include <optional>

#include "scan/line_layout.h"

namespace brantwick {

struct split_line {
  char* device;        // inside the line, NUL-terminated by the split
  const char* detail;  // inside the line, up to its terminator
  line_layout layout;
  // Names no device: the device field is exactly "-", in any layout.
  bool no_host;
};

// Cuts a NUL-terminated marked piece in place into the field that names the
// device in its layout (line_layout.h) and the rest; none when the piece ends
// before that field begins.
std::optional<split_line> split_change_line(char* line) noexcept;

// Whether a split line is one of brantwick's own messages, which a log host may
// write into the watched file: it names the notices it reacts to, and says
// which devices revealed a change.
bool is_own_message(const split_line& split) noexcept;

}  // namespace brantwick

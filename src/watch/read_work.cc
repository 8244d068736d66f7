#include "watch/read_work.h"

#include "common/log_event.h"
#include "common/text.h"
#include "scan/change_line.h"

namespace brantwick {

void note_change_line(const watch_config& config, pending_changes& pending,
                      watched_file& file, char* line) noexcept {
  const std::optional<split_line> split = split_change_line(line);
  if (!split || split->no_host || is_own_message(*split)) return;
  // Said once for each operand: a pattern's files share one report.
  bool& reported =
      file.pattern ? file.pattern->unknown_layout_reported : file.unknown_layout_reported;
  if (split->layout == line_layout::unknown && !reported) {
    reported = true;
    log_event(config, sev_warning,
              "Logfile '%s' has lines in a layout brantwick does not know; devices are "
              "taken from their fourth field",
              file.path ? file.path->c_str() : "");
  }
  ++pending.figures.notices;
  // One message written into several watched files is one change.
  const std::uint64_t hash = hash_text(split->device);
  if (!first_in_pass(pending.in_pass, hash)) return;
  // A notice that could not be queued takes no part: a later one may be.
  if (!queue_device(config, pending, file, split->device, hash, split->detail))
    unmark_in_pass(pending.in_pass, hash);
}

std::optional<off_t> read_work_through(const watch_config& config, watched_file& file,
                                       const read_work& work, piece_reader& reader,
                                       pending_changes& pending) noexcept {
  if (!start_reading(reader, work.fd, work.from, work.nuls_to)) return std::nullopt;
  piece_buffer piece;
  while (read_marked_piece(reader, piece)) note_change_line(config, pending, file, piece);
  pending.figures.bytes_read += static_cast<std::uint64_t>(reader.bytes_read);
  return reader.offset;
}

}  // namespace brantwick

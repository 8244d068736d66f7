#include "state/format.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/text.h"
#include "common/watch_config.h"
#include "retrieve/queue.h"
#include "retrieve/running.h"
#include "scan/piece_reader.h"

namespace brantwick {

namespace {

// A byte written as itself: printable, not a space, not the escape.
constexpr bool plain_byte(unsigned char c) noexcept {
  return c > ' ' && c < 0x7f && c != '\\';
}

// The letter after the backslash that stands for `c`, or 0 when `c` is
// written as itself.
constexpr char escape_of(char c) noexcept {
  switch (c) {
    case '\\':
      return '\\';
    case ' ':
      return 's';
    case '\n':
      return 'n';
    case '\0':
      return '0';
    case '\t':
      return 't';
    case '\r':
      return 'r';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

// The byte that the letter after a backslash stands for; one that stands for
// none gives a byte whose escape differs.
constexpr char byte_of(char letter) noexcept {
  switch (letter) {
    case 's':
      return ' ';
    case 'n':
      return '\n';
    case '0':
      return '\0';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'v':
      return '\v';
    case 'f':
      return '\f';
    case '\\':
      return '\\';
    default:
      return 'x';
  }
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::size_t> unescape_version_1(std::string_view field, char* out,
                                              std::size_t room) noexcept {
  std::size_t size = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (size == room) return std::nullopt;
    const auto byte = static_cast<unsigned char>(field[i]);
    if (plain_byte(byte)) {
      out[size++] = field[i];
      continue;
    }
    if (byte != '\\' || field.size() - i < 4 || field[i + 1] != 'x') return std::nullopt;
    const int high = hex_value(field[i + 2]);
    const int low = hex_value(field[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto value = static_cast<unsigned char>(high * 16 + low);
    // Escaped only where it must be: one text, one way of writing it.
    if (plain_byte(value)) return std::nullopt;
    out[size++] = static_cast<char>(value);
    i += 3;
  }
  return size;
}

// Decimal digits, no sign, no leading zero but for 0 itself, at most `limit`.
std::optional<std::uint64_t> decimal(std::string_view text,
                                     std::uint64_t limit) noexcept {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> hex64(std::string_view text) noexcept {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

constexpr std::uint64_t max_off = static_cast<std::uint64_t>(INT64_MAX);
// Files and queued devices beyond these are no state the daemon wrote.
constexpr std::uint64_t max_state_files = 1'000'000;
// Running retrievals are written as queued, and a retry may take its place
// back in a full queue.
constexpr std::uint64_t max_state_queued = max_queued + 2 * max_retrievals;

// The fields of a line, split at single spaces.
struct fields {
  std::string_view at[12];
  std::size_t count = 0;
};

bool split_fields(std::string_view line, fields& out) noexcept {
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    if (out.count == std::size(out.at)) return false;
    out.at[out.count++] = line.substr(start, space - start);
    if (space == std::string_view::npos) return true;
    start = space + 1;
  }
}

// A text field as written: "=", then bytes escaped as escape_state_text does,
// at most `most` of them once unescaped.
bool text_field(std::string_view field, std::size_t most, std::string_view& escaped,
                int version) noexcept {
  if (field.empty() || field[0] != '=') return false;
  escaped = field.substr(1);
  static char scratch[max_state_text];
  const std::optional<std::size_t> size =
      unescape_state_text(escaped, scratch, most, version);
  return size.has_value();
}

constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What a line's split can give as a device: never empty, no NUL (which ends
// a piece), no line feed, and white space only as a run at its end (the run
// after the field but its last character).
bool device_text(std::string_view escaped, int version) noexcept {
  char bytes[piece_chars];
  const std::optional<std::size_t> size =
      unescape_state_text(escaped, bytes, sizeof bytes, version);
  if (!size || *size == 0) return false;
  const std::string_view text(bytes, *size);
  const std::size_t space = text.find_first_of(" \t\n\v\f\r");
  if (space == 0) return false;
  if (space == std::string_view::npos) return text.find('\0') == std::string_view::npos;
  const std::string_view run = text.substr(space);
  return std::all_of(run.begin(), run.end(),
                     [](char c) { return is_space(c) && c != '\n'; });
}

// What a split can give as a detail: no NUL, a line feed only at its end.
bool detail_text(std::string_view escaped, int version) noexcept {
  char bytes[piece_chars];
  const std::optional<std::size_t> size =
      unescape_state_text(escaped, bytes, sizeof bytes, version);
  if (!size) return false;
  const std::string_view text(bytes, *size);
  if (text.find('\0') != std::string_view::npos) return false;
  const std::size_t feed = text.find('\n');
  return feed == std::string_view::npos || feed + 1 == text.size();
}

// Reads numbers [from, from + n) of `f` into `line.number` from index `to`;
// the last `hex` of them are hashes.
bool numbers(const fields& f, std::size_t from, std::size_t n, std::size_t hex,
             state_line& line) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::uint64_t> value =
        i + hex >= n ? hex64(f.at[from + i]) : decimal(f.at[from + i], max_off);
    if (!value) return false;
    line.number[i] = *value;
  }
  return true;
}

}  // namespace

std::size_t escape_state_text(std::string_view text, char* out) noexcept {
  char* at = out;
  *at++ = '=';
  for (const char c : text) {
    const char escaped = escape_of(c);
    if (escaped == 0) {
      *at++ = c;
    } else {
      *at++ = '\\';
      *at++ = escaped;
    }
  }
  return static_cast<std::size_t>(at - out);
}

std::optional<std::size_t> unescape_state_text(std::string_view field, char* out,
                                               std::size_t room, int version) noexcept {
  if (version == 1) return unescape_version_1(field, out, room);
  std::size_t size = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (size == room) return std::nullopt;
    char c = field[i];
    if (c == '\\') {
      if (i + 1 == field.size()) return std::nullopt;
      c = byte_of(field[++i]);
      // Only the escapes there are: one text, one way of writing it.
      if (escape_of(c) != field[i]) return std::nullopt;
    } else if (escape_of(c) != 0) {
      return std::nullopt;
    }
    out[size++] = c;
  }
  return size;
}

std::optional<state_line> parse_state_line(std::string_view line, int version) noexcept {
  state_line parsed;
  parsed.version = version;
  if (line == state_version_line || line == state_version_1_line) return parsed;
  fields f;
  if (!split_fields(line, f)) return std::nullopt;
  const std::string_view kind = f.at[0];
  if (kind == "key" && f.count == 3) {
    parsed.kind = state_line_kind::key;
    if (!numbers(f, 1, 2, 2, parsed)) return std::nullopt;
    return parsed;
  }
  if (kind == "file" && (f.count == 10 || f.count == 11)) {
    parsed.kind = state_line_kind::file;
    if (!text_field(f.at[1], max_state_text, parsed.text[0], version) ||
        !numbers(f, 2, 7, 1, parsed) ||
        !text_field(f.at[9], max_state_text, parsed.text[1], version))
      return std::nullopt;
    if (f.count == 11) {
      const std::optional<std::uint64_t> read = decimal(f.at[10], max_off);
      if (!read) return std::nullopt;
      parsed.number[7] = *read;
    }
    return parsed;
  }
  if (kind == "followed" && f.count == 8) {
    parsed.kind = state_line_kind::followed;
    if (!text_field(f.at[1], max_state_text, parsed.text[0], version) ||
        !numbers(f, 2, 6, 1, parsed))
      return std::nullopt;
    return parsed;
  }
  if (kind == "queue" && f.count == 4) {
    parsed.kind = state_line_kind::queue;
    if (f.at[1] != "-1") {
      const std::optional<std::uint64_t> number = decimal(f.at[1], max_state_files - 1);
      if (!number) return std::nullopt;
      parsed.file_number = static_cast<std::int64_t>(*number);
    }
    if (!text_field(f.at[2], piece_chars, parsed.text[0], version) ||
        !device_text(parsed.text[0], version))
      return std::nullopt;
    if (f.at[3] != "*") {
      if (!text_field(f.at[3], piece_chars, parsed.text[1], version) ||
          !detail_text(parsed.text[1], version))
        return std::nullopt;
      parsed.has_detail = true;
    }
    return parsed;
  }
  if (kind == "known" && f.count == 3) {
    parsed.kind = state_line_kind::known;
    if (!text_field(f.at[1], piece_chars, parsed.text[0], version) ||
        !device_text(parsed.text[0], version))
      return std::nullopt;
    const std::optional<std::uint64_t> when = decimal(f.at[2], UINT32_MAX);
    if (!when) return std::nullopt;
    parsed.number[0] = *when;
    return parsed;
  }
  if (kind == "retry" && f.count == 7) {
    parsed.kind = state_line_kind::retry;
    if (f.at[1] != "-1") {
      const std::optional<std::uint64_t> number = decimal(f.at[1], max_state_files - 1);
      if (!number) return std::nullopt;
      parsed.file_number = static_cast<std::int64_t>(*number);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const std::optional<std::uint64_t> value = decimal(f.at[2 + i], max_off);
      if (!value) return std::nullopt;
      parsed.number[i] = *value;
    }
    // A retry follows at least one failure.
    if (parsed.number[0] == 0 || parsed.number[0] > UINT32_MAX) return std::nullopt;
    if (!text_field(f.at[5], piece_chars, parsed.text[0], version) ||
        !device_text(parsed.text[0], version))
      return std::nullopt;
    if (f.at[6] != "*") {
      if (!text_field(f.at[6], piece_chars, parsed.text[1], version) ||
          !detail_text(parsed.text[1], version))
        return std::nullopt;
      parsed.has_detail = true;
    }
    return parsed;
  }
  if (kind == "end" && f.count == 3) {
    parsed.kind = state_line_kind::end;
    const std::optional<std::uint64_t> files = decimal(f.at[1], max_state_files);
    const std::optional<std::uint64_t> queued = decimal(f.at[2], max_state_queued);
    if (!files || !queued) return std::nullopt;
    parsed.number[0] = *files;
    parsed.number[1] = *queued;
    return parsed;
  }
  return std::nullopt;
}

std::optional<state_line> state_walk::next() noexcept {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  const std::optional<state_line> parsed = parse_state_line(line, version);
  // The first line names the version the rest is written in.
  if (parsed && parsed->kind == state_line_kind::version)
    version = line == state_version_1_line ? 1 : 2;
  return parsed;
}

bool state_text_whole(std::string_view text) noexcept {
  state_walk walk{text};
  std::optional<state_line> line = walk.next();
  if (!line || line->kind != state_line_kind::version) return false;
  line = walk.next();
  if (!line || line->kind != state_line_kind::key) return false;
  std::uint64_t files = 0;
  std::uint64_t followed = 0;
  std::uint64_t queued = 0;
  std::uint64_t known = 0;
  for (;;) {
    line = walk.next();
    if (!line) return false;
    switch (line->kind) {
      case state_line_kind::version:
      case state_line_kind::key:
        return false;
      case state_line_kind::file:
        if (queued != 0 || known != 0 || ++files > max_state_files) return false;
        followed = 0;
        break;
      case state_line_kind::followed:
        if (files == 0 || queued != 0 || known != 0 || ++followed > max_followed)
          return false;
        break;
      case state_line_kind::known:
        if (queued != 0 || ++known > max_known) return false;
        break;
      case state_line_kind::queue:
      case state_line_kind::retry:
        if (++queued > max_state_queued) return false;
        if (line->file_number >= static_cast<std::int64_t>(files)) return false;
        break;
      case state_line_kind::end:
        return line->number[0] == files && line->number[1] == queued && walk.rest.empty();
    }
  }
}

}  // namespace brantwick

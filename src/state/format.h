// The text of the state kept across restarts (state_file.h): where each
// watched file was read to, the renamed predecessors followed, and the devices
// waiting, in order:
//
//   brantwick state 1
//   key <k0> <k1>                       the tail hashes' key
//   file =<path> <dev> <dirdev> <ino> <birth> <off> <reached> <hash> =<where> <read>
//   followed =<path> <dev> <dirdev> <ino> <birth> <off> <hash>
//   queue <file number> =<device> =<detail>   or * for no detail
//   known =<device> <success>
//   retry <file number> <tries> <due> <first failed> =<device> =<detail>
//   end <files> <queued>
//
// Numbers are decimal, hashes and keys 16 hex digits; <where> is where the file
// was last found by name; <read> is when it was last read (wall-clock ns; 0:
// not known), missing from a state written before it was kept. A text field
// begins with "=" and holds every byte as itself but the backslash, white
// space and NUL, each written as two: "\\", "\s" for a space, "\t", "\n",
// "\v", "\f", "\r" and "\0". (Version 1 wrote every byte outside "!" to "~",
// and the backslash, as "\x" and two lower-case hex digits; it is still
// read.) "followed" lines belong to the "file"
// line before them; a "queue" line names a file by its place among the "file"
// lines, from 0, or -1 for none. A "retry" line is a queued device whose
// retrieval failed `tries` times, the first at <first failed>, and is due
// again at <due> (0: at once); both times are wall-clock ms since the epoch,
// which survive a reboot. Retry lines count among the queued. A "known" line
// is a device whose retrieval succeeded at <success> (wall-clock seconds),
// the least lately first; they come after the files and before the queue. The <dirdev> is
// the device of the directory holding the file when it was written: where it was the
// file's own, a reboot that numbered the device anew is told from a replaced file. The
// "end" line repeats the counts, so that a file cut short is never taken for whole.
// Everything here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brantwick {

inline constexpr std::string_view state_version_line = "brantwick state 2";
// The version before retries were kept; still read.
inline constexpr std::string_view state_version_1_line = "brantwick state 1";

// Text fields longer than this, unescaped, are not the daemon's: a path comes
// from one command-line argument, which the kernel limits to this.
inline constexpr std::size_t max_state_text = std::size_t{128} * 1024;

// Writes `text` escaped as a text field, with its leading "=", into `out`,
// which has room for 1 + 2 * text.size() bytes; gives the length written.
std::size_t escape_state_text(std::string_view text, char* out) noexcept;

// The bytes of an escaped text field (its "=" already taken off) into `out`,
// which has room for `room`; none when the field is not escaped as version
// `version` of the state would have written it, or does not fit.
std::optional<std::size_t> unescape_state_text(std::string_view field, char* out,
                                               std::size_t room,
                                               int version = 2) noexcept;

enum class state_line_kind { version, key, file, followed, known, queue, retry, end };

// One parsed line; its text fields still escaped, checked.
struct state_line {
  state_line_kind kind = state_line_kind::version;
  std::string_view text[2];       // path and location, or device and detail
  bool has_detail = false;        // a queue line's detail is not "*"
  std::uint64_t number[8] = {};   // a file line's <read> in the last
  std::int64_t file_number = -1;  // a queue or retry line's
  int version = 2;                // of the state it was read from
};

// The pure reading of one line (without its line feed): none when it does not
// parse, or holds a value the daemon would never write (a negative offset, an
// empty device, a NUL in a piece's text, a text field too long).
std::optional<state_line> parse_state_line(std::string_view line,
                                           int version = 2) noexcept;

// Whether the whole text is a state file as written: the version line, one key
// line, files with at most max_followed followed each, a queue that names
// files that are there, an end line whose counts agree, nothing after it.
bool state_text_whole(std::string_view text) noexcept;

// Walks the lines of a state text in order: each parsed, or none at its end
// or at a line that does not parse.
struct state_walk {
  std::string_view rest;
  int version = 2;  // as its first line says
  std::optional<state_line> next() noexcept;
};

}  // namespace brantwick

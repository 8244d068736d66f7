// The state file's text: its fields, its lines, a whole file.
#include "state/format.h"

#include <gtest/gtest.h>

#include <string>

#include "scan/piece_reader.h"

namespace brantwick {
namespace {

// Same helper as in the file tests: room for the '=' marker plus four bytes per input byte,
// trimmed to the written length.
std::string escaped(std::string_view text) {
  std::string out(1 + 4 * text.size(), '\0');
  out.resize(escape_state_text(text, out.data()));
  return out;
}

// Takes a field without its '=' marker and unescapes it under the given state version. It returns
// nullopt when unescape_state_text refuses the field, and the output never exceeds max_state_text
// bytes.
std::optional<std::string> unescaped(std::string_view field, int version = 2) {
  std::string out(max_state_text, '\0');
  const std::optional<std::size_t> size =
      unescape_state_text(field, out.data(), out.size(), version);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

TEST(StateText, EveryByteSurvivesAndNoFieldHoldsASpaceOrALineEnd) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // The texts are all 256 byte values, the empty text, a trailing space, text that looks like a
  // version-1 escape, and a leading '=' with 0xff, CR and LF.
  for (const std::string& text : {all, std::string(), std::string("edge1 "),
                                  std::string("a\\x20b"), std::string("=\xff\r\n")}) {
    const std::string field = escaped(text);
    // Every field starts with the '=' marker, even for the empty text.
    ASSERT_EQ(field[0], '=');
    // No space, LF, tab, CR or NUL appears in a field, so a line can be split on spaces and a file
    // on line feeds. The length 5 keeps the NUL in the set.
    EXPECT_EQ(field.find_first_of(std::string(" \n\t\r\0", 5)), std::string::npos)
        << field;
    // Dropping the marker and unescaping gives back exactly the original bytes.
    EXPECT_EQ(unescaped(std::string_view(field).substr(1)), text) << field;
  }
}

// Each byte takes at most two: a state of long details stays about their size.
TEST(StateText, EachByteTakesAtMostTwo) {
  const struct {
    std::string text;
    std::string field;
  } cases[] = {
      {"edge1", "=edge1"},
      {"412: %SYS-5-CONFIG_I: x\n", "=412:\\s%SYS-5-CONFIG_I:\\sx\\n"},
      {"back\\slash", "=back\\\\slash"},
      {std::string("a\0b\t\r\v\f", 7), "=a\\0b\\t\\r\\v\\f"},
      {"caf\xc3\xa9 \x01", "=caf\xc3\xa9\\s\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.field) << c.text;
  const std::string spaces(100'000, ' ');
  // 100,000 spaces, each escaped to two bytes, plus the marker: 200,001 bytes.
  EXPECT_EQ(escaped(spaces).size(), 1 + 2 * spaces.size());
}

TEST(StateText, OnlyWhatWouldHaveBeenWrittenIsRead) {
  const char* const refused_now[] = {
      "a b",    // a space, which separates fields
      "a\tb",   // white space as itself
      "\\x41",  // an escape there is not
      "\\S",    // upper-case letter
      "\\",     // cut short
  };
  // Version 2 refuses raw white space, any \x escape, upper-case escape letters and a trailing
  // lone backslash.
  for (const char* field : refused_now) EXPECT_FALSE(unescaped(field)) << field;
  EXPECT_EQ(unescaped("caf\xc3\xa9"), "caf\xc3\xa9") << "bytes above ~ as themselves";
  // What the first version wrote: every other byte as \xhh.
  const char* const refused_then[] = {
      "a b",          // a space, which separates fields
      "\\x41",        // a plain byte escaped
      "\\x2",         // cut short
      "\\",           // likewise
      "\\X20",        // upper-case marker
      "\\x2G",        // not hex
      "\\x2A",        // upper-case digit
      "caf\xc3\xa9",  // bytes above "~" as themselves
  };
  for (const char* field : refused_then) EXPECT_FALSE(unescaped(field, 1)) << field;
  // Under version 1, \x20 gives a space and \x5c a backslash.
  EXPECT_EQ(unescaped("a\\x20b\\x5c", 1), "a b\\");
  // More bytes than the room.
  std::string out(3, '\0');
  // The room is 3 bytes, so "abcd" is refused while "abc" fits exactly.
  EXPECT_FALSE(unescape_state_text("abcd", out.data(), out.size()));
  EXPECT_TRUE(unescape_state_text("abc", out.data(), out.size()));
}

// A file line as written: the escaped path, seven numbers (the last a 16-digit hex hash), then the
// escaped location.
const std::string file_line =
    "file =/var/log/network/devices.log 65024 65024 131 1797146860167170255 119 119 "
    "df639287c9c9c173 =/var/log/network/devices.log";

TEST(StateLine, LinesAsWrittenParse) {
  const struct {
    std::string line;
    state_line_kind kind;
    // Version 2 unless a case says otherwise. Lines of version 1 use \x escapes and still parse
    // under it.
    int version = 2;
  } cases[] = {
      {"brantwick state 1", state_line_kind::version},
      {"key b11de0edecbfcb6d d571b6282aa2cf96", state_line_kind::key},
      {file_line, state_line_kind::file},
      {"file =a 0 0 0 0 0 0 0000000000000000 =", state_line_kind::file},
      {"followed =/l/devices.log.1 1 1 130 0 9223372036854775807 0123456789abcdef",
       state_line_kind::followed},
      {"queue 0 =edge1 =412:\\x20%SYS-5-CONFIG_I:\\x0a", state_line_kind::queue, 1},
      {"queue -1 =edge1\\x20 *", state_line_kind::queue, 1},
      {"queue 0 =edge1 =412:\\s%SYS-5-CONFIG_I:\\n", state_line_kind::queue},
      {"queue -1 =edge1\\s\\t *", state_line_kind::queue},
      {"queue 3 =edge1 =", state_line_kind::queue},
      {"retry 0 1 1765594800000 1765594740000 =edge1 =x", state_line_kind::retry},
      {"retry -1 7 0 1765594740000 =edge1 *", state_line_kind::retry},
      {"brantwick state 2", state_line_kind::version},
      {"end 1 100064", state_line_kind::end},
  };
  for (const auto& c : cases) {
    const std::optional<state_line> parsed = parse_state_line(c.line, c.version);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->kind, c.kind) << c.line;
  }
  // number[2] is the third number (131), and number[6] is the hex hash parsed as one 64-bit value.
  const std::optional<state_line> file = parse_state_line(file_line);
  EXPECT_EQ(file->number[2], 131u);
  EXPECT_EQ(file->number[6], 0xdf639287c9c9c173u);
  // "*" means no detail, and -1 as the file number means the notice has no file.
  const std::optional<state_line> queue = parse_state_line("queue -1 =edge1\\s *");
  EXPECT_EQ(queue->file_number, -1);
  EXPECT_FALSE(queue->has_detail);
  // A retry line gives its file number, then three numbers, read into number[0] to number[2].
  const std::optional<state_line> retry =
      parse_state_line("retry 2 3 1765594800000 1765594740000 =edge1 *");
  EXPECT_EQ(retry->file_number, 2);
  EXPECT_EQ(retry->number[0], 3u);
  EXPECT_EQ(retry->number[1], 1765594800000u);
  EXPECT_EQ(retry->number[2], 1765594740000u);
}

TEST(StateLine, LinesTheDaemonWouldNeverWriteDoNotParse) {
  // One byte longer than a piece may hold; the pair of checks at the end shows piece_chars bytes
  // are the most a device may have.
  const std::string long_device(piece_chars + 1, 'd');
  // Only one exact form is accepted: no extra or trailing spaces, no leading zeros, no number
  // above INT64_MAX, no upper-case hex, a 16-digit key half, a file number from -1 within a bound,
  // a retry count of at least 1 below 2^32, and no unknown kind or version.
  const char* const refused[] = {
      "brantwick state 3",
      "brantwick state 1 ",
      "",
      "key b11de0edecbfcb6d",
      "key b11de0edecbfcb6 d571b6282aa2cf96",
      "key B11DE0EDECBFCB6D d571b6282aa2cf96",
      "file =a 0 0 0 0 0 0 0000000000000000",  // no location
      "file =a 0 0 0 0 -1 0 0000000000000000 =",
      "file =a 0 0 0 0 01 0 0000000000000000 =",
      "file =a 0 0 0 0 9223372036854775808 0 0000000000000000 =",
      "file a 0 0 0 0 0 0 0000000000000000 =",
      "file =a 0 0 0 0 0 0 0000000000000000 = ",
      "file =a  0 0 0 0 0 0 0000000000000000 =",
      "followed =a 0 0 0 0 0",
      "queue 0 = *",       // no device
      "queue 0 =a\\0b *",  // a NUL, which no piece holds
      "queue 0 =a =b\\0",
      // What no split of a log line gives: a line feed or inner white space in
      // a device, a line feed before a detail's end.
      "queue 0 =a\\nb *",
      "queue 0 =a\\n *",
      "queue 0 =a\\sb *",
      "queue 0 =\\sa *",
      "queue 0 =a\\tb *",
      "queue 0 =a =x\\ny",
      "queue 0 =a =\\n\\n",
      "retry 0 1 0 0 =-oProxyCommand=x\\sy *",
      "queue -2 =a *",
      "queue 1000000 =a *",
      "queue x =a *",
      "queue 0 =a",
      "retry 0 0 1765594800000 1765594740000 =edge1 *",  // no failure to retry
      "retry 0 4294967296 0 0 =edge1 *",
      "retry 0 1 -1 0 =edge1 *",
      "retry 0 1 0 =edge1 *",
      "retry 0 1 0 0 = *",
      "end 1",
      "end 1 100129",
      "end one 0",
      "File =a 0 0 0 0 0 0 0000000000000000 =",
  };
  for (const char* line : refused) EXPECT_FALSE(parse_state_line(line)) << line;
  EXPECT_FALSE(parse_state_line("queue 0 =" + long_device + " *"));
  EXPECT_TRUE(parse_state_line("queue 0 =" + long_device.substr(1) + " *"));
}

// When the file was last read came after the location; a state written before
// it was kept has none, and reads as not known.
TEST(StateLine, AFileLineTellsWhenItWasLastReadIfItSays) {
  // number[7] holds when the file was last read. Without the field it is 0, so "not known" and 0
  // read the same.
  const struct {
    std::string line;
    std::optional<std::uint64_t> read;  // none: the line does not parse
  } cases[] = {
      {file_line, 0},
      {file_line + " 1797146861000000000", 1797146861000000000u},
      {file_line + " 0", 0},
      {file_line + " 9223372036854775807", 9223372036854775807u},
      {file_line + " 9223372036854775808", std::nullopt},
      {file_line + " -1", std::nullopt},
      {file_line + " 01", std::nullopt},
      {file_line + " x", std::nullopt},
      {file_line + " 1 2", std::nullopt},
      {file_line + " ", std::nullopt},
      {"file =a 0 0 0 0 0 0 0000000000000000 = 5", 5},
  };
  for (const auto& c : cases) {
    const std::optional<state_line> parsed = parse_state_line(c.line);
    // Only one optional number may follow the location, written the same way as the others: no
    // sign, no leading zero, no trailing space.
    ASSERT_EQ(parsed.has_value(), c.read.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, state_line_kind::file) << c.line;
    EXPECT_EQ(parsed->number[7], *c.read) << c.line;
    // Position 6 is 'a' only in the short line "file =a ..." (inode 0). In file_line it is '/', so
    // 131 is expected there.
    EXPECT_EQ(parsed->number[2], c.line[6] == 'a' ? 0u : 131u) << c.line;
  }
}

// The version, the key, two files (the first with one followed line), two queue lines, and "end 2
// 2" counting files and queue lines but not followed lines. "queue 1" names the second file,
// numbering from 0.
const std::string whole_text =
    "brantwick state 1\n"
    "key b11de0edecbfcb6d d571b6282aa2cf96\n" +
    file_line +
    "\n"
    "followed =/l/devices.log.1 1 1 130 0 77 0123456789abcdef\n"
    "file =/l/other.log 1 1 140 0 0 0 0000000000000000 =\n"
    "queue 1 =edge1 =one\n"
    "queue -1 =edge2 *\n"
    "end 2 2\n";

TEST(StateFileText, OnlyAWholeFileIsTaken) {
  EXPECT_TRUE(state_text_whole(whole_text));
  const std::string followed =
      "followed =/l/devices.log.1 1 1 130 0 77 0123456789abcdef\n";
  // whole_text already has one followed line: adding 8 gives nine and is refused, adding 7 gives
  // eight and is whole, so a file has at most eight.
  std::string nine_followed = whole_text;
  for (int i = 0; i < 8; ++i)
    nine_followed.insert(nine_followed.find("file =/l/other"), followed);
  std::string eight_followed = whole_text;
  for (int i = 0; i < 7; ++i)
    eight_followed.insert(eight_followed.find("file =/l/other"), followed);
  EXPECT_TRUE(state_text_whole(eight_followed));

  const struct {
    const char* what;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"the version alone", "brantwick state 1\n"},
      {"another version", "brantwick state 3\n" + whole_text.substr(18)},
      {"no key", "brantwick state 1\n" + whole_text.substr(whole_text.find("file"))},
      {"cut before its end line", whole_text.substr(0, whole_text.find("end"))},
      {"cut inside its last line", whole_text.substr(0, whole_text.size() - 1)},
      {"cut inside a line", whole_text.substr(0, whole_text.find("queue 1") + 9)},
      {"counts that disagree",
       whole_text.substr(0, whole_text.find("end")) + "end 2 3\n"},
      {"a line after its end", whole_text + "end 2 2\n"},
      {"a key twice", "brantwick state 1\nkey b11de0edecbfcb6d d571b6282aa2cf96\n" +
                          whole_text.substr(18)},
      {"followed before any file",
       "brantwick state 1\nkey b11de0edecbfcb6d d571b6282aa2cf96\n" + followed +
           "end 0 0\n"},
      {"nine followed", nine_followed},
      {"a file after the queue", whole_text.substr(0, whole_text.find("end")) +
                                     "file =/l/x 1 1 1 0 0 0 0000000000000000 =\n"
                                     "end 3 2\n"},
      {"a queue naming a file that is not there",
       "brantwick state 1\nkey b11de0edecbfcb6d d571b6282aa2cf96\n"
       "file =/l/x 1 1 1 0 0 0 0000000000000000 =\nqueue 1 =a *\nend 1 1\n"},
      {"line ends of another system", "brantwick state 1\r\n" + whole_text.substr(18)},
  };
  // One failing rule is enough for the text to be refused.
  for (const auto& d : damaged) EXPECT_FALSE(state_text_whole(d.text)) << d.what;
}

}  // namespace
}  // namespace brantwick

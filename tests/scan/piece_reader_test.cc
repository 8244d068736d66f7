#include "scan/piece_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "common/unique_fd.h"
#include "scan/model_reader.h"
#include "support/temp_dir.h"

namespace brantwick::testing {
namespace {

const std::string marker = "%SYS-5-CONFIG_I";

// A line of exactly `length` characters before its line feed, with the marker
// starting at `at` (or none when at < 0).
std::string line_of(std::size_t length, long at = -1, char fill = 'x') {
  std::string line(length, fill);
  if (at >= 0) line.replace(static_cast<std::size_t>(at), marker.size(), marker);
  return line;
}

// A read of `data` from `from`: the marked pieces it hands over and where the
// next pass resumes.
struct reader_case {
  const char* name;
  std::string data;
  off_t from;
  std::vector<std::string> marked;
  off_t offset;  // -1: the end of the data
};

struct PieceReader : ::testing::Test {
  temp_dir dir;
  std::string path = dir.file("log");

  // Reads `data` from `offset` with both readers and insists that they agree;
  // the block reader goes on after the NULs that the last pass found to reach
  // `nuls_to`, the model reads them again.
  read_outcome read(const std::string& data, off_t offset = 0, off_t nuls_to = 0) {
    write_file(path, data);
    const read_outcome model = model_read(path, offset);
    const read_outcome block = block_read(path, offset, default_notices(), nuls_to);
    EXPECT_EQ(block.offset, model.offset);
    EXPECT_EQ(block.marked, model.marked);
    EXPECT_EQ(block.nuls_to, model.nuls_to);
    return block;
  }

  void expect_read(const reader_case& c) {
    SCOPED_TRACE(c.name);
    const read_outcome out = read(c.data, c.from);
    EXPECT_EQ(out.marked, c.marked);
    EXPECT_EQ(out.offset, c.offset < 0 ? static_cast<off_t>(c.data.size()) : c.offset);
  }
};

TEST_F(PieceReader, LinesAroundThePieceSize) {
  const struct {
    std::size_t length;
    std::vector<std::size_t> pieces;  // lengths of the pieces, line feed included
  } cases[] = {
      {253, {254}},     {254, {254, 1}},      {255, {254, 2}},
      {300, {254, 47}}, {508, {254, 254, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A marker at the start of every piece: only the first piece is handed over.
    std::string line = line_of(c.length);
    for (std::size_t at = 0; at + marker.size() <= c.length; at += piece_chars)
      line.replace(at, marker.size(), marker);
    const read_outcome out = read(line + "\n");
    ASSERT_EQ(out.marked.size(), 1u);
    EXPECT_EQ(out.marked[0].size(), c.pieces[0]);
    EXPECT_EQ(out.offset, static_cast<off_t>(c.length + 1));

    // Without its line feed, reading stops after the last whole piece, which
    // shows where each piece ends.
    EXPECT_EQ(read(line).offset,
              static_cast<off_t>(c.length / piece_chars * piece_chars));
    // Resumed at the start of each later piece, no piece is a line's first.
    for (std::size_t at = piece_chars; at < c.length; at += piece_chars)
      EXPECT_TRUE(read(line + "\n", static_cast<off_t>(at)).marked.empty()) << at;
  }
}

TEST_F(PieceReader, MarkerAcrossTheCutIsNotFound) {
  for (long at : {240L, 245L, 253L}) {
    const read_outcome out = read(line_of(300, at) + "\n");
    EXPECT_TRUE(out.marked.empty()) << at;
  }
  // Just inside the first piece it is found.
  EXPECT_EQ(read(line_of(300, 239) + "\n").marked.size(), 1u);
}

// Only the first piece of a line has a syslog header: in a later piece the
// fourth field is message text, which anyone who can send syslog chooses.
TEST_F(PieceReader, OnlyTheFirstPieceOfALineIsHandedOver) {
  const std::string head = "Mar  3 10:15:02 edge1 412: ";
  // Pads a line's first piece to exactly 254 characters.
  auto pad = [](std::string text) {
    text.resize(piece_chars, 'p');
    return text;
  };
  const std::string forged = "a b c $(reboot);victim " + marker + ": forged\n";
  const std::string next = "Mar  3 10:15:03 edge2 413: " + marker + ": next\n";
  const std::string nul(1, '\0');
  const reader_case cases[] = {
      {"continuation carries the marker", pad(head + "pad ") + forged, 0, {}, -1},
      {"continuation carries it, then a line",
       pad(head + "pad ") + forged + next,
       0,
       {next},
       -1},
      {"first piece carries it",
       pad(head + marker + ": ") + forged,
       0,
       {pad(head + marker + ": ")},
       -1},
      {"marker straddles the cut",
       head + std::string(piece_chars - head.size() - 7, 'q') + marker + " b c d\n",
       0,
       {},
       -1},
      {"resumed at a piece inside a line",
       pad(head + "pad ") + forged,
       static_cast<off_t>(piece_chars),
       {},
       -1},
      {"resumed inside a line, then a line",
       pad(head + "pad ") + forged + next,
       static_cast<off_t>(piece_chars),
       {next},
       -1},
      {"resumed after a line feed",
       forged + next,
       static_cast<off_t>(forged.size()),
       {next},
       -1},
      {"resumed after a NUL, which ends no line", "x" + nul + forged, 2, {}, -1},
      {"two whole pieces, the second marked",
       pad(head) + pad("a b c victim2 " + marker) + "\n" + next,
       0,
       {next},
       -1},
      {"two whole pieces, the first marked",
       pad(head + marker) + pad("a b c victim3 " + marker) + "\n",
       0,
       {pad(head + marker)},
       -1},
      {"line feed at 254: the next line is a first piece",
       head + marker + std::string(piece_chars - 1 - head.size() - marker.size(), 'q') +
           "\n" + next,
       0,
       {head + marker + std::string(piece_chars - 1 - head.size() - marker.size(), 'q') +
            "\n",
        next},
       -1},
      {"line feed at 255: a piece of its own, then a first piece",
       pad(head + marker) + "\n" + next,
       0,
       {pad(head + marker), next},
       -1},
      {"after a piece of a lone line feed, a line",
       pad(head) + "\n" + forged,
       0,
       {forged},
       -1},
      {"NUL in the first piece, marker in the second",
       pad("x" + nul + head) + forged,
       0,
       {},
       -1},
      {"NUL in the first piece before the marker",
       head + nul + marker + "\n" + next,
       0,
       {next},
       -1},
      {"a whole continuation piece waits for nothing",
       pad(head) + pad("a b c victim4 " + marker),
       0,
       {},
       static_cast<off_t>(2 * piece_chars)},
      {"a short continuation piece waits",
       pad(head) + "a b c victim4 " + marker,
       0,
       {},
       static_cast<off_t>(piece_chars)},
  };
  for (const reader_case& c : cases) expect_read(c);
}

// A long line written over several passes, each but the last stopping after a
// whole piece with no line feed: the pieces read later are still no first pieces.
TEST_F(PieceReader, PassesResumedInsideALineKeepItsPieces) {
  std::string line = line_of(piece_chars);
  for (int k = 1; k <= 4; ++k) {
    std::string forged = "a b c victim" + std::to_string(k) + " " + marker + " ";
    forged.resize(piece_chars, 'f');
    line += forged;
  }
  line += "a b c victim5 " + marker + " tail";
  off_t offset = 0;
  for (std::size_t cut :
       {piece_chars + 3, 2 * piece_chars, 3 * piece_chars + 250, line.size()}) {
    SCOPED_TRACE(cut);
    const read_outcome out = read(line.substr(0, cut), offset);
    EXPECT_TRUE(out.marked.empty());
    EXPECT_EQ(out.offset, static_cast<off_t>(cut / piece_chars * piece_chars));
    offset = out.offset;
  }
  const std::string next = "a b c edge9 " + marker + "\n";
  const read_outcome out = read(line + "\n" + next, offset);
  EXPECT_EQ(out.marked, std::vector<std::string>{next});
  EXPECT_EQ(out.offset, static_cast<off_t>(line.size() + 1 + next.size()));
}

TEST_F(PieceReader, PieceTextEndsAtItsFirstNul) {
  std::string before = line_of(60, 30);
  before[10] = '\0';
  EXPECT_TRUE(read(before + "\n").marked.empty());
  std::string after = line_of(60, 10);
  after[40] = '\0';
  const read_outcome out = read(after + "\n");
  ASSERT_EQ(out.marked.size(), 1u);
  EXPECT_EQ(out.marked[0], after.substr(0, 40));
}

// What a crash of the log host leaves in the file: a hole of NULs.
std::string hole(std::size_t length) {
  return std::string(length, '\0');
}

// NULs at the start of a line are passed over: the line and its first piece
// begin after them. Anywhere else a NUL ends its piece's text, as before.
TEST_F(PieceReader, NulsAtTheStartOfALineArePassedOver) {
  const std::string head = "Mar  3 10:15:02 edge1 412: ";
  const std::string line = head + marker + ": after the crash\n";
  const std::string other = "Mar  3 10:15:01 core1 9: %LINK-3-UPDOWN: down\n";
  std::string whole_piece = head + marker + " ";
  whole_piece.resize(piece_chars, 'w');
  const auto end_of = [](const std::string& data) {
    return static_cast<off_t>(data.size());
  };
  const reader_case cases[] = {
      {"a hole at the start of the file", hole(3000) + line, 0, {line}, -1},
      {"a hole after a line", other + hole(3000) + line, 0, {line}, -1},
      {"a single NUL after a line", other + hole(1) + line, 0, {line}, -1},
      {"a hole of exactly a piece", other + hole(piece_chars) + line, 0, {line}, -1},
      {"a hole of several pieces", other + hole(700) + line, 0, {line}, -1},
      {"holes before each of two lines",
       hole(20) + line + hole(9000) + line,
       0,
       {line, line},
       -1},
      {"a hole, then an empty line", other + hole(10) + "\n" + line, 0, {line}, -1},
      {"resumed where a line begins, before its hole",
       other + hole(500) + line,
       end_of(other),
       {line},
       -1},
      {"a hole after a half line is inside that line",
       head + hole(3000) + line,
       0,
       {},
       -1},
      {"NULs inside a line end its text", "x" + hole(300) + line, 0, {}, -1},
      {"resumed inside a hole: a NUL before the offset begins no line",
       other + hole(600) + line,
       end_of(other) + 300,
       {},
       -1},
      {"a hole at the end waits at its line's start",
       other + hole(3000),
       0,
       {},
       end_of(other)},
      {"a hole alone waits at the start of the file", hole(5000), 0, {}, 0},
      {"a short piece after a hole waits at its line's start",
       other + hole(3000) + head + marker,
       0,
       {},
       end_of(other)},
      {"a whole first piece after a hole is taken with it",
       other + hole(3000) + whole_piece,
       0,
       {whole_piece},
       -1},
      {"a short later piece after a hole waits after the first",
       other + hole(3000) + whole_piece + "tail",
       0,
       {whole_piece},
       end_of(other + hole(3000) + whole_piece)},
  };
  for (const reader_case& c : cases) expect_read(c);
}

// The hole grows over several passes, past the block size, before the line
// after it comes: each pass leaves the offset where the line begins, and the
// line is read once, by the pass that sees it whole.
TEST_F(PieceReader, PassesEndingInAHoleResumeWhereItsLineBegins) {
  const std::string before = "Mar  3 10:15:01 core1 9: %LINK-3-UPDOWN: down\n";
  const std::string line = "Mar  3 10:15:02 edge1 412: " + marker + ": after\n";
  const struct {
    std::string append;
    std::size_t marked;
  } passes[] = {
      {before, 0},          {hole(100), 0},          {hole(3 * read_block_size + 17), 0},
      {hole(5), 0},         {line.substr(0, 30), 0}, {line.substr(30), 1},
      {hole(40) + line, 1},
  };
  std::string data;
  off_t offset = 0, nuls_to = 0;
  for (const auto& pass : passes) {
    data += pass.append;
    SCOPED_TRACE(data.size());
    const read_outcome out = read(data, offset, nuls_to);
    EXPECT_EQ(out.marked, std::vector<std::string>(pass.marked, line));
    EXPECT_EQ(out.offset,
              static_cast<off_t>(pass.marked != 0 ? data.size() : before.size()));
    offset = out.offset;
    nuls_to = out.nuls_to;
  }
}

// Each pass once read the hole at the end again: now the next goes on where
// the last found the NULs to end, and a hole that the file system keeps
// unwritten is not read at all. Then the line after it is read whole.
TEST_F(PieceReader, AHoleAtTheEndIsCrossedOnce) {
  const std::string before = "Mar  3 10:15:01 core1 9: %LINK-3-UPDOWN: down\n";
  const std::string line = "Mar  3 10:15:02 edge1 412: " + marker + ": after\n";
  const std::size_t written = 3 * read_block_size + 17;
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "unwritten" : "written");
    write_file(path, before);
    const unique_fd fd(open(path.c_str(), O_RDWR | O_APPEND));
    auto reader = std::make_unique<piece_reader>();
    off_t offset = 0, nuls_to = 0, bytes_read = 0, hole_size = 0;
    std::size_t marked = 0;
    for (int pass = 0; pass < 6; ++pass) {
      if (pass > 0 && pass < 5) {
        hole_size += static_cast<off_t>(written);
        if (sparse) {
          ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(before.size()) + hole_size),
                    0);
        } else {
          ASSERT_EQ(::write(fd.get(), hole(written).data(), written),
                    static_cast<ssize_t>(written));
        }
      }
      if (pass == 5) {
        ASSERT_EQ(::write(fd.get(), line.data(), 30), 30);
      }
      ASSERT_TRUE(start_reading(*reader, fd.get(), offset, nuls_to));
      piece_buffer piece;
      while (read_marked_piece(*reader, piece)) ++marked;
      offset = reader->offset;
      nuls_to = nuls_reached(*reader);
      bytes_read += reader->bytes_read;
      EXPECT_EQ(offset, static_cast<off_t>(before.size())) << pass;
      EXPECT_EQ(nuls_to, static_cast<off_t>(before.size()) + hole_size) << pass;
    }
    ASSERT_EQ(::write(fd.get(), line.data() + 30, line.size() - 30),
              static_cast<ssize_t>(line.size() - 30));
    ASSERT_TRUE(start_reading(*reader, fd.get(), offset, nuls_to));
    piece_buffer piece;
    while (read_marked_piece(*reader, piece)) {
      EXPECT_EQ(std::string(piece), line);
      ++marked;
    }
    bytes_read += reader->bytes_read;
    EXPECT_EQ(marked, 1u);
    EXPECT_EQ(reader->offset, static_cast<off_t>(before.size()) + hole_size +
                                  static_cast<off_t>(line.size()));
    EXPECT_EQ(nuls_reached(*reader), reader->offset);
    // The line before, the hole once (where it was written) and the line after,
    // whose short first part is read again with the rest. Of an unwritten hole,
    // at most the block that its file system keeps with the line before.
    const off_t once = static_cast<off_t>(before.size() + line.size() + 30);
    if (sparse) {
      EXPECT_LE(bytes_read, once + static_cast<off_t>(read_block_size));
    } else {
      EXPECT_EQ(bytes_read, once + hole_size);
    }
  }
}

// Holes that end just before, at and just after a block's end, and holes
// longer than a block, read whole and in passes cut across them.
TEST_F(PieceReader, HolesAroundTheBlockSize) {
  const std::size_t block = read_block_size;
  const std::string line = "Mar  3 10:15:02 edge1 412: " + marker + ": after\n";
  const std::string first = line_of(1000, 10) + "\n";
  for (std::size_t length : {block - first.size() - 1, block - first.size(),
                             block - first.size() + 1, block + 1, 2 * block + 300}) {
    SCOPED_TRACE(length);
    // The second hole is followed by a line longer than a block, whose first
    // piece begins in a block without a line feed.
    const std::string upto_long = first + hole(length) + line + hole(block - 5);
    const std::string data = upto_long + line_of(block + 100, 0) + "\n" + line;
    EXPECT_EQ(read(data).marked.size(), 4u);
    off_t offset = 0;
    for (std::size_t cut :
         {first.size() + 7, block - 3, block, block + 1, first.size() + length + 9,
          upto_long.size() - 1, upto_long.size() + 60, upto_long.size() + piece_chars,
          data.size() - 2, data.size()}) {
      offset = read(data.substr(0, cut), offset).offset;
    }
    EXPECT_EQ(offset, static_cast<off_t>(data.size()));
  }
}

// Tuned on a hole, the finder would keep its guess for good: it waits for a
// block of lines, whichever pass reads it.
TEST_F(PieceReader, FinderIsTunedOnLinesNotOnAHole) {
  notice_finder finder;
  prepare_finder(finder, default_notices());
  auto reader = std::make_unique<piece_reader>();
  reader->notices = &finder;
  std::string lines;
  while (lines.size() < read_block_size)
    lines += "Mar  3 10:15:02 edge1 412: %LINK-3-UPDOWN: Interface up\n";
  const struct {
    std::string append;
    bool tuned;
  } passes[] = {{hole(3 * read_block_size), false}, {lines, true}};
  std::string data;
  for (const auto& pass : passes) {
    data += pass.append;
    write_file(path, data);
    const unique_fd fd(open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(start_reading(*reader, fd.get(), reader->offset));
    piece_buffer piece;
    while (read_marked_piece(*reader, piece)) {
    }
    EXPECT_EQ(finder.tuned, pass.tuned) << data.size();
  }
}

TEST_F(PieceReader, CarriageReturnsAndHighBitBytesAreData) {
  const std::string data = "Mar 3 10:15:02 r\xe9seau 1: " + marker + ": x\r\n" +
                           "Mar 3 10:15:02 b 2: \xff\xfe" + marker + "\r\r\n";
  const read_outcome out = read(data);
  ASSERT_EQ(out.marked.size(), 2u);
  EXPECT_EQ(out.marked[1], "Mar 3 10:15:02 b 2: \xff\xfe" + marker + "\r\r\n");
  EXPECT_EQ(out.offset, static_cast<off_t>(data.size()));
}

TEST_F(PieceReader, ShortLastPieceWithoutLineFeedIsLeftForLater) {
  const std::string whole = "Mar 3 10:15:02 edge1 1: " + marker + "\n";
  const std::string half = "Mar 3 10:15:02 edge2 1: " + marker;
  const read_outcome out = read(whole + half);
  EXPECT_EQ(out.marked, std::vector<std::string>{whole});
  EXPECT_EQ(out.offset, static_cast<off_t>(whole.size()));

  // Once its line feed has come, the next pass reads the whole line once.
  const read_outcome later = read(whole + half + " done\n", out.offset);
  EXPECT_EQ(later.marked, std::vector<std::string>{half + " done\n"});
}

TEST_F(PieceReader, LongLastPieceWithoutLineFeedKeepsThePieceRules) {
  const read_outcome exact = read(line_of(254, 5));
  EXPECT_EQ(exact.marked.size(), 1u);
  EXPECT_EQ(exact.offset, 254);

  // 254 characters are handled; the 46 after them wait.
  const read_outcome longer = read(line_of(300, 260));
  EXPECT_TRUE(longer.marked.empty());
  EXPECT_EQ(longer.offset, 254);
}

TEST_F(PieceReader, OffsetPastTheEndReadsNothing) {
  const read_outcome out = read(line_of(40, 0) + "\n", 1000);
  EXPECT_TRUE(out.marked.empty());
  EXPECT_EQ(out.offset, 1000);
}

TEST_F(PieceReader, OffsetInsideALineStartsAPiece) {
  const std::string line = line_of(400, 300);
  // Pieces now start at 100 and 354: the one at 100 is whole, the rest waits;
  // the marker at 300 lies in a later piece of the line and is not handed over.
  const read_outcome out = read(line, 100);
  EXPECT_TRUE(out.marked.empty());
  EXPECT_EQ(out.offset, 354);
}

TEST_F(PieceReader, BlockBoundaries) {
  const std::size_t block = read_block_size;
  // Line feeds as the last byte of a block, and markers just before, across and
  // just after the block's end, in short lines and in a line longer than a block.
  for (std::size_t shift : {0u, 1u, 13u, 14u, 15u, 253u, 254u, 255u}) {
    SCOPED_TRACE(shift);
    std::string data = line_of(block - 1 - shift) + "\n";
    data.replace(block - 20 - shift, marker.size(), marker);
    data += line_of(100, 0) + "\n";
    std::string across = line_of(block + 500);
    for (std::size_t at = block - 200 + shift; at < block + 200; at += 37)
      across.replace(at, marker.size(), marker);
    data +=
        across + "\n" + line_of(3 * block + shift, static_cast<long>(2 * block)) + "\n";
    read(data);
    read(data, static_cast<off_t>(shift));
  }
}

// Holes short and long: around the piece size, around the block size and
// longer than a block.
std::size_t hole_length(std::mt19937_64& random) {
  switch (random() % 4) {
    case 0:
      return 1 + random() % 8;
    case 1:
      return piece_chars - 60 + random() % 120;
    case 2:
      return read_block_size - 300 + random() % 600;
    default:
      return read_block_size + random() % (2 * read_block_size);
  }
}

// Random data built from the shapes that matter, compared with the model over
// several passes with appends in between.
TEST_F(PieceReader, GeneratedInputsAgreeWithTheModel) {
  std::mt19937_64 random(20261210);
  const std::string alphabet = std::string("ab \t\r\xe9\xa0", 7) + std::string(1, '\0');
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string data;
    off_t model_offset = 0, block_offset = 0, block_nuls_to = 0;
    for (int pass = 0; pass < 4; ++pass) {
      const int lines = static_cast<int>(random() % 40);
      for (int i = 0; i < lines; ++i) {
        std::size_t length;
        switch (random() % 4) {
          case 0:
            length = 230 + random() % 60;
            break;
          case 1:
            length = read_block_size - 300 + random() % 600;
            break;
          case 2:
            length = random() % 20;
            break;
          default:
            length = random() % 600;
        }
        std::string line(length, 'x');
        for (auto& c : line)
          if (random() % 8 == 0) c = alphabet[random() % alphabet.size()];
        for (std::size_t m = random() % 4; m > 0 && length >= marker.size(); --m)
          line.replace(random() % (length - marker.size() + 1), marker.size(), marker);
        // Now and then a hole before the line: at a line start where the data
        // so far ends with a line feed, inside a line where it does not.
        if (random() % 6 == 0) data += hole(hole_length(random));
        data += line;
        if (i + 1 < lines || random() % 2) data += '\n';
      }
      // A pass may end inside a hole, which the next one sees grow.
      if (random() % 4 == 0) data += hole(hole_length(random));
      write_file(path, data);
      const read_outcome model = model_read(path, model_offset);
      const read_outcome block =
          block_read(path, block_offset, default_notices(), block_nuls_to);
      ASSERT_EQ(block.offset, model.offset);
      ASSERT_EQ(block.marked, model.marked);
      ASSERT_EQ(block.nuls_to, model.nuls_to);
      model_offset = model.offset;
      block_offset = block.offset;
      block_nuls_to = block.nuls_to;
    }
  }
}

}  // namespace
}  // namespace brantwick::testing

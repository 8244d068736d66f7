#include "scan/model_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"
#include "scan/piece_reader.h"

namespace brantwick::testing {

namespace {

// One notice after another, as the plain reader would look for them.
bool holds_notice(const char* text, const notice_set& notices) {
  for (std::size_t i = 0; i < notices.count; ++i) {
    const std::string notice(notices.notices[i].view());
    if (std::strstr(text, notice.c_str()) != nullptr) return true;
  }
  return false;
}

}  // namespace

read_outcome model_read(const std::string& path, off_t offset,
                        const notice_set& notices) {
  read_outcome out;
  unique_file file(std::fopen(path.c_str(), "r"));
  if (!file) return out;
  // The offset starts a line when it is 0 or follows a line feed.
  bool first = offset == 0;
  if (!first && fseeko(file.get(), offset - 1, SEEK_SET) == 0)
    first = std::fgetc(file.get()) == '\n';
  fseeko(file.get(), offset, SEEK_SET);
  char line[255];
  for (;;) {
    // A line's leading NULs are taken with its first piece, or not at all.
    out.offset = ftello(file.get());
    if (first) {
      int c;
      while ((c = std::fgetc(file.get())) == '\0') {
      }
      if (c == EOF) {
        out.nuls_to = ftello(file.get());
        break;
      }
      std::ungetc(c, file.get());
    }
    const off_t start = ftello(file.get());
    out.nuls_to = start;
    if (std::fgets(line, sizeof line, file.get()) == nullptr) break;
    // Bytes taken, NULs included, which strlen cannot tell.
    const auto taken = static_cast<std::size_t>(ftello(file.get()) - start);
    if (taken < 254 && line[taken - 1] != '\n') break;  // not whole yet
    // Only a line's first piece has the header that names the device.
    if (first && holds_notice(line, notices)) out.marked.emplace_back(line);
    first = line[taken - 1] == '\n';
  }
  return out;
}

read_outcome block_read(const std::string& path, off_t offset, const notice_set& notices,
                        off_t nuls_to) {
  read_outcome out;
  unique_fd fd(open(path.c_str(), O_RDONLY));
  // One reader for every pass, as the daemon keeps one: nothing that a pass
  // leaves in it may reach the next.
  static piece_reader reader;
  auto finder = std::make_unique<notice_finder>();
  prepare_finder(*finder, notices);
  reader.notices = finder.get();
  if (!start_reading(reader, fd.get(), offset, nuls_to)) return out;
  piece_buffer piece;
  while (read_marked_piece(reader, piece)) out.marked.emplace_back(piece);
  out.offset = reader.offset;
  out.nuls_to = nuls_reached(reader);
  return out;
}

}  // namespace brantwick::testing

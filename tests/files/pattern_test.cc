// The glob matcher, one part at a time, and the walk that finds what a pattern
// reaches: tables of parts and names, and a real directory tree.
#include "files/pattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/expand.h"
#include "support/temp_dir.h"

namespace brantwick {
namespace {

struct match_case {
  const char* part;
  const char* name;
  bool matches;
};

TEST(PatternMatch, PartsAgainstNames) {
  const match_case cases[] = {
      {"*.log", "r1.log", true},
      {"*.log", "r1.log.1", false},
      {"*.log*", "r1.log.1", true},
      {"**.log", "r1.log", true},
      {"*", "", true},
      {"?.log", "a.log", true},
      {"?.log", "ab.log", false},
      {"r[0-9].log", "r7.log", true},
      {"r[0-9].log", "rx.log", false},
      {"r[!0-9].log", "rx.log", true},
      {"r[^0-9].log", "r7.log", false},
      {"[]a]", "]", true},
      {"[]a]", "b", false},
      {"[a-]", "-", true},
      {"x[", "x[", true},  // a set never closed is a plain [
      {"\\*.log", "*.log", true},
      {"\\*.log", "a.log", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\[x]", "[x]", true},
      {"*", ".hidden", false},  // a leading dot only by a part that starts with one
      {"?hidden", ".hidden", false},
      {"[.]hidden", ".hidden", false},
      {".*", ".hidden", true},
      {"*", "a.b", true},
      {"*a*b*c", "xxaxxbxxcxxc", true},
      {"*a*b*c", "xxaxxbxxcxxd", false},
      {"2026-0?-1?.log", "2026-03-14.log", true},
      {"2026-0?-1?.log", "2026-3-14.log", false},
  };
  for (const match_case& c : cases)
    EXPECT_EQ(part_matches(c.part, c.name), c.matches) << c.part << " ~ " << c.name;
}

TEST(PatternMatch, WhatIsAPattern) {
  EXPECT_TRUE(is_pattern("/var/log/*.log"));
  EXPECT_TRUE(is_pattern("/var/log/r?.log"));
  EXPECT_TRUE(is_pattern("/var/log/r[12].log"));
  EXPECT_FALSE(is_pattern("/var/log/devices.log"));
  EXPECT_FALSE(is_pattern("/var/log/\\*.log"));
  EXPECT_TRUE(
      is_pattern("/var/log/\\\\*.log"));  // the backslash is escaped, not the star
}

TEST(PatternMatch, SplitsAtTheFirstWildcardPart) {
  const auto a = split_at_wildcards("/var/log/remote/*/20?6-*.log");
  EXPECT_EQ(a.fixed, "/var/log/remote");
  EXPECT_EQ(a.parts, (std::vector<std::string>{"*", "20?6-*.log"}));
  const auto b = split_at_wildcards("*.log");
  EXPECT_EQ(b.fixed, ".");
  const auto c = split_at_wildcards("/x\\ y/a\\*b/*");
  EXPECT_EQ(c.fixed, "/x y/a*b");
  const auto d = split_at_wildcards("/*.log");
  EXPECT_EQ(d.fixed, "/");
  const auto e = split_at_wildcards("//var//log/*/messages");
  EXPECT_EQ(e.fixed, "/var/log");
  EXPECT_EQ(e.parts, (std::vector<std::string>{"*", "messages"}));
}

// Directories in earlier parts (a link to one followed), regular files alone
// in the last: links, FIFOs and directories there passed over.
TEST(PatternWalk, FindsRegularFilesThroughDirectories) {
  testing::temp_dir dir;
  const std::string root = dir.file("remote");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (const char* d : {"r1", "r2", ".hidden", "r3.log"})
    ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
  ASSERT_EQ(symlink((root + "/r2").c_str(), (root + "/r4").c_str()), 0);
  testing::write_file(root + "/r1/a.log", "x");
  testing::write_file(root + "/r2/b.log", "x");
  testing::write_file(root + "/.hidden/c.log", "x");
  testing::write_file(root + "/r1/a.txt", "x");
  ASSERT_EQ(symlink((root + "/r1/a.log").c_str(), (root + "/r1/link.log").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/r1/fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((root + "/r1/dir.log").c_str(), 0755), 0);

  pattern_walk walk;
  ASSERT_TRUE(expand_pattern(root + "/*/*.log", walk));
  EXPECT_EQ(walk.files, (std::vector<std::string>{root + "/r1/a.log", root + "/r2/b.log",
                                                  root + "/r4/b.log"}));
  // Every directory looked in: a new name in any of them may be a match.
  for (const char* d : {"", "/r1", "/r2", "/r4"})
    EXPECT_NE(std::find(walk.directories.begin(), walk.directories.end(), root + d),
              walk.directories.end())
        << d;

  // A fixed last part: only a regular file under that name.
  pattern_walk fixed;
  ASSERT_TRUE(expand_pattern(root + "/r*/a.log", fixed));
  EXPECT_EQ(fixed.files, (std::vector<std::string>{root + "/r1/a.log"}));
}

// A pattern whose fixed directory is not there yet watches the nearest one
// that is, so that its making is seen.
TEST(PatternWalk, AMissingDirectoryIsWatchedFromAbove) {
  testing::temp_dir dir;
  pattern_walk walk;
  ASSERT_TRUE(expand_pattern(dir.file("network/hosts/*.log"), walk));
  EXPECT_TRUE(walk.files.empty());
  EXPECT_EQ(walk.directories, (std::vector<std::string>{dir.path}));
}

}  // namespace
}  // namespace brantwick

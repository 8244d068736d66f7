// What a pass decides about its file from what it knew and what it sees: no
// file, no fork, no sleep, just the decision and the bookkeeping around it.
#include "files/tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace brantwick {
namespace {

constexpr dev_t disk = 8;
constexpr std::uint64_t ino = 1234;
constexpr std::int64_t born = 1'700'000'000'000'000'000;
constexpr std::uint64_t tail = 0xfeed;

// A file read to 1000 bytes, whose last pass saw no failure.
known_file tracked() {
  return {disk, ino, born, 1000, 1000, tail};
}

// The same file, opened now with `size` bytes.
file_observation opened(off_t size) {
  file_observation seen;
  seen.device = disk;
  seen.inode = ino;
  seen.birth = born;
  seen.size = size;
  seen.bytes_checked = true;
  seen.tail_hash = tail;
  return seen;
}

template <typename F>
file_observation opened(off_t size, F change) {
  file_observation seen = opened(size);
  change(seen);
  return seen;
}

template <typename F>
known_file tracked(F change) {
  known_file known = tracked();
  change(known);
  return known;
}

struct tracker_case {
  const char* name;
  known_file known;
  file_observation seen;
  file_change change;
  off_t start;
  predecessor finish_first;
};

const tracker_case cases[] = {
    {"NeverSeenIsReadFromItsStart", known_file{}, opened(500), file_change::replaced, 0,
     predecessor::none},
    {"NothingNewReadsOnFromTheOffset", tracked(), opened(1000), file_change::unchanged,
     1000, predecessor::none},
    {"AppendedReadsOnFromTheOffset", tracked(), opened(1500), file_change::appended, 1000,
     predecessor::none},
    // Truncated in place, perhaps after a copy of it was made.
    {"ShorterThanTheOffsetIsTruncated", tracked(), opened(10), file_change::truncated, 0,
     predecessor::copied},
    {"EmptiedIsTruncated", tracked(), opened(0), file_change::truncated, 0,
     predecessor::copied},
    // Truncated and written again past the old offset before this pass: the
    // size shows nothing, the bytes before the offset do.
    {"RegrownPastTheOffsetIsReadFromItsStart", tracked(),
     opened(4000, [](auto& s) { s.tail_hash = 0xbad; }), file_change::regrown, 0,
     predecessor::copied},
    {"RegrownToExactlyTheOffsetIsReadFromItsStart", tracked(),
     opened(1000, [](auto& s) { s.tail_hash = 0xbad; }), file_change::regrown, 0,
     predecessor::copied},
    // A rename rotation: another inode under the path, the old one to finish.
    {"OtherInodeIsReplacedAndTheRenamedFileFinished", tracked(),
     opened(20, [](auto& s) { s.inode = ino + 1; }), file_change::replaced, 0,
     predecessor::renamed},
    {"OtherInodeLongerThanTheOffsetIsStillReplaced", tracked(),
     opened(9000, [](auto& s) { s.inode = ino + 1; }), file_change::replaced, 0,
     predecessor::renamed},
    {"OtherDeviceIsReplaced", tracked(),
     opened(1500, [](auto& s) { s.device = disk + 1; }), file_change::replaced, 0,
     predecessor::renamed},
    // Deleted and created again: the file system handed on the inode number.
    {"SameInodeBornAgainIsReborn", tracked(),
     opened(1500, [](auto& s) { s.birth = born + 1; }), file_change::reborn, 0,
     predecessor::none},
    {"BirthUnknownBeforeProvesNothing", tracked([](auto& k) { k.birth = 0; }),
     opened(1500, [](auto& s) { s.birth = born + 1; }), file_change::appended, 1000,
     predecessor::none},
    {"BirthUnknownNowProvesNothing", tracked(),
     opened(1500, [](auto& s) { s.birth = 0; }), file_change::appended, 1000,
     predecessor::none},
    // The path's status alone: no bytes were read, so no regrowth is seen.
    {"StatusWithoutBytesIsNoRegrowth", tracked(),
     opened(1500,
            [](auto& s) {
              s.bytes_checked = false;
              s.tail_hash = 0;
              s.birth = 0;
            }),
     file_change::appended, 1000, predecessor::none},
    // The pass before could not query the path: reading starts again at 0,
    // while where the old file's reading stopped is kept for a rename.
    {"AfterAFailedStatusTheSameFileIsReadFromItsStart",
     tracked([](auto& k) { k.offset = 0; }),
     opened(1500,
            [](auto& s) {
              s.bytes_checked = false;
              s.tail_hash = 0;
            }),
     file_change::appended, 0, predecessor::none},
    {"AfterAFailedStatusARenameIsStillFinished", tracked([](auto& k) { k.offset = 0; }),
     opened(1500, [](auto& s) { s.inode = ino + 1; }), file_change::replaced, 0,
     predecessor::renamed},
    {"NotRegularIsNotRead", tracked(), opened(0, [](auto& s) { s.regular = false; }),
     file_change::not_regular, 1000, predecessor::none},
    {"NotRegularWinsOverAnotherInode", tracked(),
     opened(0,
            [](auto& s) {
              s.regular = false;
              s.inode = 9;
            }),
     file_change::not_regular, 1000, predecessor::none},
};

// Parameters show by name in the test output.
void PrintTo(const tracker_case& c, std::ostream* out) {
  *out << c.name;
}

struct FileTracker : ::testing::TestWithParam<tracker_case> {};

TEST_P(FileTracker, DecidesWhereReadingStarts) {
  const tracker_case& c = GetParam();
  const read_plan plan = plan_reading(c.known, c.seen);
  EXPECT_EQ(plan.change, c.change);
  EXPECT_EQ(plan.start, c.start);
  EXPECT_EQ(plan.finish_first, c.finish_first);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTracker, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A renamed predecessor read to 1000 bytes, last grown at 10 s, quiet since for
// `quiet` passes; what a pass at `now_ms` decides on seeing it with `size`.
struct follow_case {
  const char* name;
  unsigned quiet;
  bool found;
  off_t size;
  std::int64_t now_ms;
  follow_step step;
  std::uint64_t tail_seen = tail;  // hash of the bytes before the offset now
};

constexpr std::int64_t grew_ms = 10'000;

const follow_case follow_cases[] = {
    {"RenamedAndGrowingIsRead", 0, true, 1500, grew_ms + 100, follow_step::read},
    {"GrowingAfterQuietPassesIsRead", 5, true, 1001, grew_ms + 60'000, follow_step::read},
    // Found under another name of its directory: it was renamed again.
    {"RenamedAgainWhileFollowedIsRead", 1, true, 2000, grew_ms + 100, follow_step::read},
    {"QuietForOnePassIsWaitedFor", 0, true, 1000, grew_ms + 60'000, follow_step::wait},
    {"QuietForTwoPassesButNotFiveSecondsIsWaitedFor", 1, true, 1000, grew_ms + 4'999,
     follow_step::wait},
    {"QuietForTwoPassesAndFiveSecondsIsLetGo", 1, true, 1000, grew_ms + 5'000,
     follow_step::forget},
    {"RemovedIsLetGo", 0, false, 0, grew_ms + 100, follow_step::forget},
    {"ShrunkIsLetGo", 0, true, 10, grew_ms + 100, follow_step::forget},
    // Emptied and written again past the offset: not the file that was read.
    {"WrittenAnewIsLetGo", 0, true, 1500, grew_ms + 100, follow_step::forget, 0xbad},
};

void PrintTo(const follow_case& c, std::ostream* out) {
  *out << c.name;
}

struct FollowedFile : ::testing::TestWithParam<follow_case> {};

TEST_P(FollowedFile, DecidesWhetherToReadWaitOrLetGo) {
  const follow_case& c = GetParam();
  followed_file known;
  known.offset = 1000;
  known.grown_at_ms = grew_ms;
  known.quiet_passes = c.quiet;
  known.tail_hash = tail;
  followed_observation seen;
  seen.found = c.found;
  seen.size = c.size;
  seen.tail_hash = c.found ? c.tail_seen : 0;
  EXPECT_EQ(plan_following(known, seen, c.now_ms), c.step);
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowedFile, ::testing::ValuesIn(follow_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bookkeeping around the decision, on a real file of the test's own.
struct FileTrackerFile : ::testing::Test {
  testing::temp_dir dir;
  std::string path = dir.file("devices.log");
};

TEST_F(FileTrackerFile, TheBytesBeforeTheOffsetTellARegrownFile) {
  testing::write_file(path, std::string(5000, 'a'));
  const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  watched_file file;
  file.offset = 4500;
  file.tail_hash = tail_hash(fd.get(), 4500);
  ASSERT_NE(file.tail_hash, 0u);

  file_observation seen;
  ASSERT_TRUE(observe_file(fd.get(), known_state(file), seen));
  EXPECT_TRUE(seen.regular);
  EXPECT_EQ(seen.size, 5000);
  EXPECT_TRUE(seen.bytes_checked);
  EXPECT_EQ(seen.tail_hash, file.tail_hash);

  // A byte changed 4 KiB before the offset counts; one before that does not.
  testing::write_file(path, std::string(404, 'a') + 'b' + std::string(4595, 'a'));
  ASSERT_TRUE(observe_file(fd.get(), known_state(file), seen));
  EXPECT_NE(seen.tail_hash, file.tail_hash);
  testing::write_file(path, std::string(403, 'a') + 'b' + std::string(4596, 'a'));
  ASSERT_TRUE(observe_file(fd.get(), known_state(file), seen));
  EXPECT_EQ(seen.tail_hash, file.tail_hash);

  // Bytes that cannot all be read hash as 0, which never matches a real hash.
  EXPECT_EQ(tail_hash(fd.get(), 6000), 0u);
}

TEST_F(FileTrackerFile, AdoptingKeepsABirthTimeTheObservationLacks) {
  watched_file file;
  file.device = disk;
  file.inode = ino;
  file.birth = born;
  file_observation seen = opened(10, [](auto& s) { s.birth = 0; });
  adopt_identity(file, seen);
  EXPECT_EQ(file.birth, born) << "the same file keeps the birth time it had";
  seen.inode = ino + 1;
  adopt_identity(file, seen);
  EXPECT_EQ(file.inode, ino + 1);
  EXPECT_EQ(file.birth, 0) << "another file's birth time is not known";
}

TEST_F(FileTrackerFile, StatusObservationReadsNoBytes) {
  testing::write_file(path, "x\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  const file_observation seen = observe_status(status);
  EXPECT_TRUE(seen.regular);
  EXPECT_EQ(seen.inode, status.st_ino);
  EXPECT_EQ(seen.size, 2);
  EXPECT_FALSE(seen.bytes_checked);
  EXPECT_EQ(seen.birth, 0);
}

// Which predecessor a pass finishes, from the file it knew, the file it took,
// and what the status query and the open each asked for.
struct finish_case {
  const char* name;
  known_file after;
  predecessor by_status, by_open, finish;
};

const finish_case finish_cases[] = {
    {"NothingAskedNothingFinished", tracked(), predecessor::none, predecessor::none,
     predecessor::none},
    {"RenamedAwayIsFinished", tracked([](auto& k) { k.inode = ino + 1; }),
     predecessor::renamed, predecessor::none, predecessor::renamed},
    {"OpenAloneSawTheRename", tracked([](auto& k) { k.inode = ino + 1; }),
     predecessor::none, predecessor::renamed, predecessor::renamed},
    {"StatusAnswerComesFirst", tracked([](auto& k) { k.inode = ino + 1; }),
     predecessor::renamed, predecessor::copied, predecessor::renamed},
    // Between status and open the known file came back under the name.
    {"RenamedBackLeavesNothing", tracked(), predecessor::renamed, predecessor::none,
     predecessor::none},
    {"CopyOfTheSameFileIsFinished", tracked(), predecessor::copied, predecessor::none,
     predecessor::copied},
    // Another file now: a copy of the old one is not looked for.
    {"CopyOfAnotherFileIsNot", tracked([](auto& k) { k.inode = ino + 1; }),
     predecessor::none, predecessor::copied, predecessor::none},
    {"OtherDeviceSameInodeIsNoRename", tracked([](auto& k) { k.device = disk + 1; }),
     predecessor::renamed, predecessor::none, predecessor::none},
};

class Finish : public ::testing::TestWithParam<finish_case> {};

TEST_P(Finish, PicksThePredecessor) {
  const finish_case& c = GetParam();
  EXPECT_EQ(predecessor_to_finish(tracked(), c.after, c.by_status, c.by_open), c.finish);
}

INSTANTIATE_TEST_SUITE_P(Cases, Finish, ::testing::ValuesIn(finish_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The order of a pass's steps, written one letter a step: L let go, A announce
// the rest, F read followed, S stat failed, N not regular, U unopenable, R
// rotated, T truncated, P read predecessor, As announce a sibling, Y read a
// sibling, W read the watched file; followed by the index where one is named
// (p for the predecessor).
std::string steps_of(const pass_outline& outline) {
  std::string out;
  for (std::size_t i = 0; i < outline.count; ++i) {
    const pass_step& s = outline.steps[i];
    if (!out.empty()) out += ' ';
    switch (s.kind) {
      case step_kind::let_go:
        out += "L" + std::to_string(s.index);
        break;
      case step_kind::announce_rest:
        out += s.index == predecessor_step_index ? "Ap" : "A" + std::to_string(s.index);
        break;
      case step_kind::read_followed:
        out += "F" + std::to_string(s.index);
        break;
      case step_kind::stat_failed:
        out += "S";
        break;
      case step_kind::not_regular:
        out += "N";
        break;
      case step_kind::unopenable:
        out += "U";
        break;
      case step_kind::rotated:
        out += "R";
        break;
      case step_kind::truncated:
        out += "T";
        break;
      case step_kind::read_predecessor:
        out += "P";
        break;
      case step_kind::announce_sibling:
        out += "As" + std::to_string(s.index);
        break;
      case step_kind::read_sibling:
        out += "Y" + std::to_string(s.index);
        break;
      case step_kind::read_file:
        out += "W";
        break;
    }
  }
  return out;
}

std::string kept_of(const pass_outline& outline, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += outline.let_go[i] ? '-' : 'k';
  return out;
}

template <typename F>
pass_looks looks(F change) {
  pass_looks l;
  l.file_opened = true;
  change(l);
  return l;
}

// n followed predecessors, each waiting.
void followed(pass_looks& l, std::size_t n) {
  l.followed_count = n;
  for (std::size_t i = 0; i < n; ++i) l.followed[i] = follow_step::wait;
}

struct order_case {
  const char* name;
  pass_looks looks;
  const char* steps;
  const char* kept;  // per followed predecessor: k kept, - let go
};

const order_case order_cases[] = {
    {"QuietFileIsReadAlone", looks([](auto&) {}), "W", ""},
    {"FollowedAreReadOldestFirstBeforeTheFile", looks([](auto& l) {
       followed(l, 3);
       l.followed[0] = l.followed[2] = follow_step::read;
       l.followed_first_read[2] = true;
     }),
     "F0 A2 F2 W", "kkk"},
    {"ForgottenAreLetGoInTheirPlace", looks([](auto& l) {
       followed(l, 2);
       l.followed[0] = follow_step::forget;
       l.followed[1] = follow_step::read;
     }),
     "L0 F1 W", "-k"},
    {"RotationTellsThenFinishesThePredecessorThenReads", looks([](auto& l) {
       followed(l, 1);
       l.followed[0] = follow_step::read;
       l.by_status = file_look::rotated;
       l.predecessor_found = l.predecessor_has_rest = l.predecessor_followed = true;
     }),
     "F0 R Ap P W", "k"},
    {"PredecessorWithNothingLeftIsOnlyFollowed", looks([](auto& l) {
       l.by_open = file_look::rotated;
       l.predecessor_found = l.predecessor_followed = true;
     }),
     "R W", ""},
    {"CopyAfterATruncation", looks([](auto& l) {
       l.by_status = file_look::truncated;
       l.predecessor_found = l.predecessor_has_rest = true;
     }),
     "T Ap P W", ""},
    {"OneTooManyFollowedLetsTheOldestGoAfterTheRead", looks([](auto& l) {
       followed(l, max_followed);
       l.by_status = file_look::rotated;
       l.predecessor_found = l.predecessor_has_rest = l.predecessor_followed = true;
     }),
     "R Ap P L0 W", "-kkkkkkk"},
    {"RoomMadeByAForgottenOneLetsNoneGo", looks([](auto& l) {
       followed(l, max_followed);
       l.followed[3] = follow_step::forget;
       l.by_status = file_look::rotated;
       l.predecessor_found = l.predecessor_followed = true;
     }),
     "L3 R W", "kkk-kkkk"},
    {"TheWatchedFileAgainIsLetGoSilently", looks([](auto& l) {
       followed(l, max_followed);
       l.followed[0] = follow_step::read;
       l.followed_is_watched[0] = true;
       l.by_open = file_look::rotated;
       l.predecessor_found = l.predecessor_followed = true;
     }),
     "F0 R W", "-kkkkkkk"},
    {"CopyIsNeverFollowedSoNoneIsLetGo", looks([](auto& l) {
       followed(l, max_followed);
       l.by_status = file_look::truncated;
       l.predecessor_found = l.predecessor_has_rest = true;
     }),
     "T Ap P W", "kkkkkkkk"},
    // Warnings due come in the order of the looks; a file not read ends there.
    {"MissingFileWarnsTwiceAndIsNotRead", looks([](auto& l) {
       followed(l, 1);
       l.followed[0] = follow_step::read;
       l.by_status = file_look::stat_failed;
       l.by_open = file_look::unopenable;
       l.file_opened = false;
     }),
     "F0 S U", "k"},
    {"WarningNotDueSaysNothing", looks([](auto& l) { l.file_opened = false; }), "", ""},
    {"NotRegularIsNotRead", looks([](auto& l) {
       l.by_status = file_look::not_regular;
       l.file_opened = false;
       l.predecessor_found = true;
     }),
     "N", ""},
    // Two rotations or more since the last pass: the files in the middle come
    // after the known one's rest and before the file, oldest first.
    {"SiblingsComeBetweenThePredecessorAndTheFile", looks([](auto& l) {
       followed(l, 1);
       l.followed[0] = follow_step::read;
       l.by_status = file_look::rotated;
       l.predecessor_found = l.predecessor_has_rest = l.predecessor_followed = true;
       l.sibling_count = 3;
       l.sibling_has_bytes[0] = l.sibling_has_bytes[1] = l.sibling_has_bytes[2] = true;
     }),
     "F0 R Ap P As0 Y0 As1 Y1 As2 Y2 W", "k"},
    {"SiblingsAreReadWhenThePredecessorIsGone", looks([](auto& l) {
       l.by_open = file_look::rotated;
       l.sibling_count = 2;
       l.sibling_has_bytes[1] = true;
     }),
     "R As1 Y1 W", ""},
    {"SiblingsBesideAFullListLetNoneGo", looks([](auto& l) {
       followed(l, max_followed);
       l.by_status = file_look::rotated;
       l.predecessor_found = l.predecessor_followed = true;
       l.sibling_count = 1;
       l.sibling_has_bytes[0] = true;
     }),
     "R L0 As0 Y0 W", "-kkkkkkk"},
    {"FileNotOpenedReadsNoSibling", looks([](auto& l) {
       l.by_open = file_look::unopenable;
       l.file_opened = false;
       l.sibling_count = 1;
       l.sibling_has_bytes[0] = true;
     }),
     "U", ""},
    {"StatusFailedButOpenedIsRead", looks([](auto& l) {
       l.by_status = file_look::stat_failed;
       l.by_open = file_look::rotated;
     }),
     "S R W", ""},
};

class Order : public ::testing::TestWithParam<order_case> {};

TEST_P(Order, StepsComeInTheirOrder) {
  const order_case& c = GetParam();
  const pass_outline outline = compose_pass(c.looks);
  EXPECT_EQ(steps_of(outline), c.steps);
  EXPECT_EQ(kept_of(outline, c.looks.followed_count), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, Order, ::testing::ValuesIn(order_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brantwick

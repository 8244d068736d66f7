// The one sweep for several notices against a naive search for each, and the
// block reader with several notices against the model that looks for them one
// after another.
#include "scan/notice_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scan/model_reader.h"
#include "scan/piece_reader.h"
#include "support/temp_dir.h"

namespace brantwick::testing {
namespace {

// Adds each text in order through add_notice.
notice_set set_of(const std::vector<std::string>& texts) {
  notice_set set;
  for (const auto& t : texts) add_notice(set, t);
  return set;
}

// The shortest of these is CFGCHANGE at 9 bytes, and the longest is the last at 29 bytes.
// PairsSharedByNoticesAreComparedOnce checks both.
const std::vector<std::string> eight = {"%SYS-5-CONFIG_I",
                                        "%SYS-SW1-5-CONFIG_I",
                                        "%VSHD-5-VSHD_SYSLOG_CONFIG_I",
                                        "%MGBL-CONFIG-6-DB_COMMIT",
                                        "%ASA-5-111005",
                                        "UI_COMMIT_COMPLETED",
                                        "CFGCHANGE",
                                        "Running configuration changed"};

// Sets whose notices share first bytes, probe bytes, or each other.
const std::vector<std::vector<std::string>> sets = {
    {"%SYS-5-CONFIG_I"},
    eight,
    {"ab", "abc", "b a", "%SYS-5-CONFIG_I"},
    {"-5-CONFIG_I", "%SYS-5-CONFIG_I", "CONFIG"},
    {"aa", "aaa", "aaaa"},
    {"\xe9\xa0", "x\xe9"},
};

// The first position where a notice lies whole, and the shortest one there.
notice_hit naive_find(const notice_set& set, const std::string& data) {
  // Checks every notice at each position in turn. The first position with any whole match wins,
  // and among the notices matching there the shortest is reported, e.g. "ab" over "abc" at the
  // same place.
  for (std::size_t at = 0; at < data.size(); ++at) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < set.count; ++i) {
      const std::string_view n = set.notices[i].view();
      if (data.compare(at, n.size(), n) == 0 && at + n.size() <= data.size() &&
          (found == 0 || n.size() < found))
        found = n.size();
    }
    if (found != 0) return {at, found};
  }
  // No hit is reported as the end of the data with size 0, so callers compare size only when at
  // lies inside the data.
  return {data.size(), 0};
}

TEST(NoticeSearch, OneSweepFindsWhatANaiveSearchFinds) {
  // A fixed seed makes every round repeat exactly.
  std::mt19937_64 random(20261213);
  for (const auto& texts : sets) {
    const notice_set set = set_of(texts);
    notice_finder finder;
    prepare_finder(finder, set);
    // Bytes of the notices themselves make near misses common.
    std::string alphabet = std::string("x \n\0", 4);
    for (const auto& t : texts) alphabet += t;
    for (int round = 0; round < 3000; ++round) {
      std::string data(random() % 200, 'x');
      for (auto& c : data)
        if (random() % 3 == 0) c = alphabet[random() % alphabet.size()];
      // Half the nonempty buffers get a notice planted. The min cuts it off at the end of the
      // data, so a notice that is present only in part must not be reported.
      if (!data.empty() && random() % 2) {
        const std::string& n = texts[random() % texts.size()];
        const std::size_t at = random() % data.size();
        data.replace(at, std::min(n.size(), data.size() - at), n);
      }
      const notice_hit want = naive_find(set, data);
      const notice_hit got = find_notice(finder, data.data(), data.size());
      ASSERT_EQ(got.at, want.at) << texts[0] << " round " << round;
      if (want.at != data.size()) {
        ASSERT_EQ(got.size, want.size);
      }
    }
  }
}

// Offsets chosen on any bytes find exactly what the guessed ones find.
TEST(NoticeSearch, TunedOffsetsFindWhatANaiveSearchFinds) {
  // Tuning picks its compared offsets from a sample of any bytes. Whatever it picks, both offsets
  // must fall inside the shortest notice, and the results must still match the naive search.
  std::mt19937_64 random(20261215);
  for (const auto& texts : sets) {
    const notice_set set = set_of(texts);
    std::string alphabet = "x -:%";
    for (const auto& t : texts) alphabet += t;
    for (int round = 0; round < 200; ++round) {
      std::string sample(1000 + random() % 70000, 'x');
      for (auto& c : sample) c = alphabet[random() % alphabet.size()];
      // A fresh finder each round, so every tuning begins from the state prepare_finder leaves.
      notice_finder finder;
      prepare_finder(finder, set);
      tune_finder(finder, sample.data(), sample.size());
      ASSERT_TRUE(finder.tuned);
      ASSERT_LT(finder.first, finder.probe);
      ASSERT_LT(finder.reach, finder.shortest);
      for (int probe = 0; probe < 20; ++probe) {
        std::string data(random() % 300, 'x');
        for (auto& c : data)
          if (random() % 2 == 0) c = alphabet[random() % alphabet.size()];
        const notice_hit want = naive_find(set, data);
        const notice_hit got = find_notice(finder, data.data(), data.size());
        ASSERT_EQ(got.at, want.at) << texts[0] << " round " << round;
        if (want.at != data.size()) {
          ASSERT_EQ(got.size, want.size);
        }
      }
    }
  }
}

// A log full of a notice's near misses (the same facility, another mnemonic):
// the tuned offsets compare bytes that only the notices have.
TEST(NoticeSearch, TuningAvoidsBytesTheLogSharesWithTheNotices) {
  // Two lines repeated to about 100'000 bytes. They share the %SYS- facility with the notices but
  // never their mnemonic.
  std::string log;
  while (log.size() < 100'000)
    log +=
        "Mar  3 10:15:02 dev1 9: %SYS-6-LOGGINGHOST_STARTSTOP: Logging to host\n"
        "Mar  3 10:15:02 dev2 9: %SYS-5-RESTART: System restarted --\n";
  for (const auto& texts : {std::vector<std::string>{"%SYS-5-CONFIG_I"}, eight}) {
    notice_finder finder;
    prepare_finder(finder, set_of(texts));
    tune_finder(finder, log.data(), log.size());
    std::size_t agreeing = 0;
    // Counts positions where the bytes at both tuned offsets equal a stored pair. Stopping before
    // at + reach reaches the end keeps both reads inside the log. Zero means no position of this
    // log gets past the pair filter.
    for (std::size_t at = 0; at + finder.reach < log.size(); ++at)
      for (std::size_t p = 0; p < finder.pair_count; ++p)
        if (static_cast<unsigned char>(log[at + finder.first]) == finder.pairs[p].first &&
            static_cast<unsigned char>(log[at + finder.probe]) ==
                finder.pairs[p].at_probe)
          ++agreeing;
    EXPECT_EQ(agreeing, 0u) << texts.size() << " notices, offsets " << finder.first
                            << " and " << finder.probe;
  }
}

TEST(NoticeSearch, PairsSharedByNoticesAreComparedOnce) {
  notice_finder finder;
  prepare_finder(finder, set_of(eight));
  EXPECT_EQ(finder.shortest, 9u);  // CFGCHANGE
  EXPECT_EQ(finder.longest, 29u);  // Running configuration changed
  // Both compared bytes lie inside the shortest notice.
  EXPECT_LT(finder.first, finder.probe);
  EXPECT_LT(finder.probe, finder.shortest);
  // These two agree on all 15 bytes of the shorter one. Offsets lying inside it therefore see one
  // byte pair, which is stored once.
  prepare_finder(finder, set_of({"%SYS-5-CONFIG_I", "%SYS-5-CONFIG_IX"}));
  EXPECT_EQ(finder.pair_count, 1u);
}

// Several notices through the block reader, against the model, over lines that
// cross pieces and blocks, with appends and passes between them.
TEST(NoticeSearch, ReaderWithSeveralNoticesAgreesWithTheModel) {
  temp_dir dir;
  const std::string path = dir.file("log");
  std::mt19937_64 random(20261214);
  // Tab, CR, two high-bit bytes and a NUL are mixed into the lines, one byte in eight.
  const std::string alphabet = std::string("ab \t\r\xe9\xa0", 7) + std::string(1, '\0');
  for (const auto& texts : sets) {
    const notice_set set = set_of(texts);
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(texts[0] + " round " + std::to_string(round));
      std::string data;
      off_t model_offset = 0, block_offset = 0;
      for (int pass = 0; pass < 3; ++pass) {
        const int lines = static_cast<int>(random() % 40);
        for (int i = 0; i < lines; ++i) {
          // One line in three lies within 300 bytes of read_block_size, so lines often cross
          // blocks. The rest are 200 to 319 bytes long and cross the 254-character piece.
          const std::size_t length = random() % 3 == 0
                                         ? read_block_size - 300 + random() % 600
                                         : 200 + random() % 120;
          std::string line(length, 'x');
          for (auto& c : line)
            if (random() % 8 == 0) c = alphabet[random() % alphabet.size()];
          for (std::size_t m = random() % 4; m > 0; --m) {
            const std::string& n = texts[random() % texts.size()];
            // A notice longer than the line is skipped. Otherwise its start leaves room for it
            // whole.
            if (n.size() <= length)
              line.replace(random() % (length - n.size() + 1), n.size(), n);
          }
          data += line;
          // Only a pass's last line may lack its line feed, which leaves a short piece for the
          // next pass to take up.
          if (i + 1 < lines || random() % 2) data += '\n';
        }
        // data only grows, so each write looks like an append to the log.
        write_file(path, data);
        const read_outcome model = model_read(path, model_offset, set);
        const read_outcome block = block_read(path, block_offset, set);
        // Each reader carries its own offset into the next pass, so a disagreement is not reset
        // between passes.
        ASSERT_EQ(block.offset, model.offset);
        ASSERT_EQ(block.marked, model.marked);
        model_offset = model.offset;
        block_offset = block.offset;
      }
    }
  }
}

}  // namespace
}  // namespace brantwick::testing

// Which field names the device, by the layout of real lines as log hosts write
// them, and what is cut from each.
#include "scan/line_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "scan/change_line.h"
#include "support/show.h"

namespace brantwick {
namespace {

using testing::show;

// Names each layout so that a mismatch prints words. unknown, and any value the switch does not
// list, fall through to "unknown".
const char* name(line_layout layout) {
  switch (layout) {
    case line_layout::traditional:
      return "traditional";
    case line_layout::rfc3339:
      return "rfc3339";
    case line_layout::rfc5424:
      return "rfc5424";
    case line_layout::unknown:
      break;
  }
  return "unknown";
}

// device is empty when the line, split or not, names no device. detail is the text expected after
// the device field.
struct layout_case {
  std::string line;
  line_layout layout;
  std::optional<std::string> device;  // none: the piece names no device
  std::string detail;
};

constexpr auto traditional = line_layout::traditional;
constexpr auto rfc3339 = line_layout::rfc3339;
constexpr auto rfc5424 = line_layout::rfc5424;
constexpr auto unknown = line_layout::unknown;

// The first field picks the device field. After a traditional month, day and time it is field 4.
// After an RFC 3339 stamp it is field 2, and after an RFC 5424 version and stamp it is field 3.
// Near misses of these shapes fall back to field 4. A field that is exactly "-" names no device in
// any layout.
TEST(LineLayout, TheFirstFieldTellsWhichFieldIsTheDevice) {
  // msg carries its own timestamp and notice, to show that nothing after the device field is read
  // as a header.
  const std::string msg = "412: *Dec 13 03:00:00.123: %SYS-5-CONFIG_I: Configured\n";
  const layout_case cases[] = {
      // The traditional layout, every month.
      {"Mar  3 10:15:02 edge1 " + msg, traditional, "edge1", msg},
      {"Jan 13 03:00:00 a " + msg, traditional, "a", msg},
      {"Dec 13 03:00:00 a " + msg, traditional, "a", msg},
      // RFC 3339: no fraction, 1 and 9 digits, Z and both signs of offset.
      {"2026-12-13T03:00:00+00:00 edge1 " + msg, rfc3339, "edge1", msg},
      {"2026-12-13T03:00:00.1Z edge1 " + msg, rfc3339, "edge1", msg},
      {"2026-12-13T03:00:00.123456789+05:30 edge1 " + msg, rfc3339, "edge1", msg},
      {"2026-12-13T03:00:00.123456-08:00 edge1 " + msg, rfc3339, "edge1", msg},
      {"2016-12-31T23:59:60Z edge1 " + msg, rfc3339, "edge1", msg},
      // The forged line: a user's words after the host's never name it.
      {"2026-12-13T03:00:00.123456+00:00 edge1 alice: core-sw-9 %SYS-5-CONFIG_I: x\n",
       rfc3339, "edge1", "alice: core-sw-9 %SYS-5-CONFIG_I: x\n"},
      // The field's cutting is the traditional one.
      {"2026-12-13T03:00:00Z edge1  %SYS-5-CONFIG_I\n", rfc3339, "edge1 ",
       "%SYS-5-CONFIG_I\n"},
      {"2026-12-13T03:00:00Z edge1\r\n", rfc3339, "edge1\r", ""},
      {"2026-12-13T03:00:00Z edge1", rfc3339, "edge1", ""},
      {"2026-12-13T03:00:00Z ", rfc3339, std::nullopt, ""},
      // RFC 5424 as rsyslog writes it; a nil host names no device.
      {"<189>1 2026-12-13T03:00:02.1+00:00 edge3 - - - - %SYS-5-CONFIG_I: x\n", rfc5424,
       "edge3", "- - - - %SYS-5-CONFIG_I: x\n"},
      {"<5>1 - edge3 app 77 - - %SYS-5-CONFIG_I\n", rfc5424, "edge3",
       "app 77 - - %SYS-5-CONFIG_I\n"},
      {"<189>1 2026-12-13T03:00:02Z - - - - - %SYS-5-CONFIG_I\n", rfc5424, std::nullopt,
       ""},
      {"<189>1 2026-12-13T03:00:02Z -", rfc5424, std::nullopt, ""},
      // A nil host carried into another layout names no device either; only
      // a field that is exactly "-".
      {"Mar  3 10:15:02 - " + msg, traditional, std::nullopt, ""},
      {"Mar  3 10:15:02 -", traditional, std::nullopt, ""},
      {"2026-12-13T03:00:00Z - " + msg, rfc3339, std::nullopt, ""},
      {"2026-12-13 03:00:00 edge1 - " + msg, unknown, std::nullopt, ""},
      {"Mar  3 10:15:02 -- " + msg, traditional, "--", msg},
      {"Mar  3 10:15:02 -edge1 " + msg, traditional, "-edge1", msg},
      // Near misses stay at field 4.
      {"2026-12-13 03:00:00 edge1 forged %SYS-5-CONFIG_I\n", unknown, "forged",
       "%SYS-5-CONFIG_I\n"},
      {"2026-13-13T03:00:00Z edge1 a forged %SYS-5-CONFIG_I\n", unknown, "forged",
       "%SYS-5-CONFIG_I\n"},
      {"2026-12-32T03:00:00Z a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T24:00:00Z a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T03:00:61Z a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T03:00:00 a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T03:00:00. a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T03:00:00.1234567890Z a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T03:00:00+0530 a b forged x\n", unknown, "forged", "x\n"},
      {"2026-12-13T03:00:00Zx a b forged x\n", unknown, "forged", "x\n"},
      {"<189>2 2026-12-13T03:00:02Z a forged x\n", unknown, "forged", "x\n"},
      {"<1890>1 2026-12-13T03:00:02Z a forged x\n", unknown, "forged", "x\n"},
      {"<>1 2026-12-13T03:00:02Z a forged x\n", unknown, "forged", "x\n"},
      {"<189>1 2026-12-13 a forged x\n", unknown, "forged", "x\n"},
      {"MAR  3 10:15:02 forged x\n", unknown, "forged", "x\n"},
      {"March 3 10:15:02 forged x\n", unknown, "forged", "x\n"},
      {" Mar 3 10:15:02 edge1 %SYS-5-CONFIG_I\n", unknown, "10:15:02",
       "edge1 %SYS-5-CONFIG_I\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.line));
    std::string buffer = c.line;
    // layout_of is checked on the whole line on its own, and split_change_line must then report
    // the same layout through split->layout.
    EXPECT_STREQ(name(layout_of(buffer.c_str())), name(c.layout));
    const std::optional<split_line> split = split_change_line(buffer.data());
    // A nil host may come back as no split, or as a split with no_host set. Both count as naming
    // no device, so the table need not say which.
    const bool names_device = split && !split->no_host;
    ASSERT_EQ(names_device, c.device.has_value());
    if (!names_device) continue;
    EXPECT_STREQ(name(split->layout), name(c.layout));
    EXPECT_EQ(show(split->device), show(*c.device));
    EXPECT_EQ(show(split->detail), show(c.detail));
  }
}

// In the traditional and RFC 3339 layouts, a line is the daemon's own only when its tag is
// brantfetch followed by a bracketed number. In RFC 5424 the app name counts whether it is bare or
// bracketed. The name later in the message, or a longer name, does not count.
TEST(LineLayout, ItsOwnMessagesAreNoNotices) {
  const struct {
    std::string line;
    bool own;
  } cases[] = {
      {"Dec 13 03:00:00 loghost brantfetch[77]: Will react to notice 'CFGCHANGE'\n",
       true},
      {"2026-12-13T03:00:00Z loghost brantfetch[77]: Will react to notice 'x'\n", true},
      {"<190>1 2026-12-13T03:00:00Z loghost brantfetch 77 - - Will react to notice 'x'\n",
       true},
      {"<190>1 2026-12-13T03:00:00Z loghost brantfetch[77] - - - x\n", true},
      // Only the tag counts, not what a message says or another program's name.
      {"Dec 13 03:00:00 edge1 412: brantfetch[77]: CFGCHANGE\n", false},
      {"Dec 13 03:00:00 edge1 brantfetcher[77]: CFGCHANGE\n", false},
      {"<190>1 2026-12-13T03:00:00Z loghost brantfetcher 77 - - x\n", false},
      {"2026-12-13T03:00:00Z loghost brantfetch 77 - - x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.line));
    std::string buffer = c.line;
    const std::optional<split_line> split = split_change_line(buffer.data());
    // Every line here has a host, so a missing split is itself a failure.
    ASSERT_TRUE(split);
    EXPECT_EQ(is_own_message(*split), c.own);
  }
}

// Each text stops partway through a timestamp or header, so layout detection must notice the
// terminator before it reads the next character it expects.
TEST(LineLayout, StopsAtTheTerminatorOfATightBuffer) {
  // Exactly sized allocations, so that a read past the NUL shows under ASan.
  for (const char* text :
       {"2026-12-13T03:00:00", "2026-12-13T03:00:00.", "2026-12-13T03:00:00Z",
        "2026-12-13T03:00:00+05", "<1", "<189>", "<189>1", "<189>1 ", "<189>1 -",
        "<189>1 2026-12-13T03:00:02Z", "Ma", "Mar", "2026-12-13T03:00:00Z a",
        "<189>1 - a"}) {
    // n counts the terminator, so the allocation ends exactly at it.
    const std::size_t n = std::strlen(text) + 1;
    std::unique_ptr<char[]> line(new char[n]);
    std::memcpy(line.get(), text, n);
    // The result is discarded: this call is here only for the memory checker.
    layout_of(line.get());
    const auto split = split_change_line(line.get());
    if (split) {
      // The detail may point at the terminator, but never past it.
      EXPECT_LE(split->detail, line.get() + n - 1) << text;
    }
  }
}

}  // namespace
}  // namespace brantwick

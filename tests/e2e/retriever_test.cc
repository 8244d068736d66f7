// The example retriever of contrib/, as an operator installs it: started by hand
// and by the daemon, with a /dev of the test's own that receives what it logs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/daemon_fixture.h"

namespace brantwick::testing {
namespace {

// Fixture that runs the contrib script itself. The spool path sits inside the fixture's `dir` and
// is not created here: the script must make it, and `requests()` treats a missing spool as holding
// no request.
struct ExampleRetriever : DaemonTest {
  std::string spool = dir.file("spool");
  std::string script = std::string(CONTRIB_DIR) + "/retrieve-config";

  // `spool` is read at each call, so a test may point it elsewhere first, as the unwritable-spool
  // test does.
  run_result by_hand(const std::vector<std::string>& args) {
    // Passing the spool through `env` sets it for the child alone and leaves this process's
    // environment as it was.
    std::vector<std::string> full{"env", "BRANTWICK_SPOOL=" + spool, script};
    full.insert(full.end(), args.begin(), args.end());
    // Run with `log.dev` as its /dev, so whatever the script sends to syslog lands where `log` can
    // be searched.
    return run_in_private_dev(log.dev, full);
  }

  // The recorded requests, by file name; a request being written is not one yet.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::vector<std::pair<std::string, std::string>> found;
    DIR* d = opendir(spool.c_str());
    // A spool the script has not yet made yields an empty list rather than a failure.
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      found.emplace_back(name, read_file(spool + "/" + name));
    }
    closedir(d);
    // readdir order is unspecified, so names are sorted: a file starting "2001:db8::7." comes
    // before "edge1." because '2' sorts before 'e'.
    std::sort(found.begin(), found.end());
    return found;
  }

  // RecordsWhatTheDaemonHandsOn sets this with setenv, and it would otherwise stay set for every
  // later test in the same process.
  void TearDown() override { unsetenv("BRANTWICK_SPOOL"); }
};

TEST_F(ExampleRetriever, RecordsEveryRequestUnderANameOfItsOwn) {
  const std::string detail =
      "412: *Mar  3 10:15:02.123: %SYS-5-CONFIG_I: Configured from console by admin\n";
  // Twice for one device at once, as two checks in a row may start it.
  for (const std::string device : {"edge1", "edge1", "2001:db8::7"}) {
    const run_result done = by_hand({device, detail});
    EXPECT_EQ(done.status, 0) << done.stderr_text;
  }
  // After sorting, index 0 is the IPv6 device's record and indexes 1 and 2 are the two edge1
  // records.
  const auto found = requests();
  ASSERT_EQ(found.size(), 3u);
  const std::string recorded = "detail: " + detail;  // its line end dropped, one added
  // rfind with position 0 is a starts-with test: the file name must begin with the device and a
  // dot.
  EXPECT_EQ(found[0].first.rfind("2001:db8::7.", 0), 0u) << found[0].first;
  EXPECT_EQ(found[0].second, "device: 2001:db8::7\n" + recorded);
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(found[i].first.rfind("edge1.", 0), 0u) << found[i].first;
    EXPECT_EQ(found[i].second, "device: edge1\n" + recorded);
  }
  // Two runs for the same device must not share a file name, or the second record would replace
  // the first.
  EXPECT_NE(found[1].first, found[2].first);
}

TEST_F(ExampleRetriever, AcceptsHostNamesAndAddresses) {
  for (const std::string device :
       {"edge1", "core-7.example.net", "192.0.2.7", "2001:db8::1", "::1",
        "::", "2001:db8::", "1:2:3:4:5:6:7:8", "2001:DB8:0:0:8:800:200C:417A", "fe80::1",
        "::ffff:192.0.2.1", "64:ff9b::198.51.100.7", "::2:3:4:5:6:7:8"}) {
    SCOPED_TRACE("device [" + device + "]");
    const run_result done = by_hand({device, "detail\n"});
    EXPECT_EQ(done.status, 0) << done.stderr_text;
    const auto found = requests();
    // Exactly one file is expected because each pass removes the record it found before the next
    // device runs.
    ASSERT_EQ(found.size(), 1u);
    // The file name keeps the device exactly as given, colons and upper case included.
    EXPECT_EQ(found[0].first.rfind(device + ".", 0), 0u) << found[0].first;
    EXPECT_EQ(found[0].second, "device: " + device + "\ndetail: detail\n");
    std::remove((spool + "/" + found[0].first).c_str());
  }
}

TEST_F(ExampleRetriever, RefusesANameThatIsNoHostOrAddress) {
  // What a forged message could put in the device field, to reach a path or an
  // option of the fetch; a colon only in an IPv6 address, which a copy does not
  // read as a host and a path.
  for (const std::string device : {"",
                                   "..",
                                   "../../etc/cron.d/x",
                                   ".hidden",
                                   "a/b",
                                   "-oProxyCommand=sh",
                                   "-oProxyCommand=x",
                                   "edge1;reboot",
                                   "edge 1",
                                   "$(id)",
                                   "edge1\n",
                                   "host:path",
                                   "edge1:running-config",
                                   "dead:beef",
                                   "host:",
                                   ":host",
                                   "1:2:3:4:5:6:7:8:9",
                                   "1:2:3:4:5:6:7::8",
                                   "1::2::3",
                                   ":::1",
                                   "12345::1",
                                   "2001:db8::g",
                                   "::ffff:192.0.2.256",
                                   "::ffff:192.0.2",
                                   "::1.2.3.4.5",
                                   "1.2.3.4::",
                                   "fe80::1%eth0",
                                   "[2001:db8::1]",
                                   "2001:db8::1/64",
                                   "2001:db8::1:",
                                   "-::1"}) {
    SCOPED_TRACE("device [" + device + "]");
    const run_result done = by_hand({device, "detail"});
    // 64 marks a permanent refusal, unlike the 75 a spool failure returns.
    EXPECT_EQ(done.status, 64) << "refused for good: no retry mends it";
    EXPECT_NE(done.stderr_text.find("refusing device name"), std::string::npos)
        << done.stderr_text;
    // Syslog delivery is asynchronous, so the test waits for the message instead of reading the
    // log once.
    ASSERT_TRUE(wait_for(log, "refusing device name '" + device + "'", 60s));
    const auto said = with_text(log, "refusing device name '" + device + "'");
    EXPECT_EQ(said.back().ident, "retrieve-config");
    EXPECT_EQ(said.back().pid, done.pid);
    // The facility is kept in the priority's upper bits: daemon is facility 3, so 3 << 3 gives 24.
    EXPECT_EQ(said.back().facility, 3 << 3);  // daemon
    EXPECT_EQ(said.back().severity, sev_warning);
    // A refused name must leave no request behind, not even an empty file.
    EXPECT_EQ(requests(), (std::vector<std::pair<std::string, std::string>>{}));
  }
}

// A spool that cannot be made may be mended (a full disk, a missing mount): the
// daemon is asked to try again later.
TEST_F(ExampleRetriever, SpoolItCannotWriteAsksForALaterTry) {
  // A regular file named "plain" makes "plain/spool" impossible to create as a directory.
  write_file(dir.file("plain"), "");
  spool = dir.file("plain/spool");
  const run_result done = by_hand({"edge1", "detail\n"});
  // 75 tells the daemon to retry later, as opposed to the 64 of a refused name.
  EXPECT_EQ(done.status, 75) << done.stderr_text;
  EXPECT_NE(done.stderr_text.find("cannot create spool"), std::string::npos)
      << done.stderr_text;
}

// The fetch the script shows, run with stand-ins for the programs it names: each
// gets "--" before any argument that holds the device, but for a message text.
TEST_F(ExampleRetriever, ShownFetchEndsTheOptionsBeforeTheHost) {
  const std::string text = read_file(script);
  std::string shown;
  std::size_t at = text.find("# The real fetch");
  ASSERT_NE(at, std::string::npos);
  // Collects the run of lines beginning "#   " (a newline plus those four characters, five in all)
  // after the marker and drops that prefix, so "#   scp -- x" becomes "scp -- x". The first line
  // without the prefix ends the run.
  for (at = text.find("\n#   ", at);
       at != std::string::npos && text.compare(at, 5, "\n#   ") == 0;
       at = text.find('\n', at + 1))
    shown += text.substr(at + 5, text.find('\n', at + 1) - at - 5) + "\n";
  ASSERT_NE(shown.find("scp"), std::string::npos) << shown;

  const std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0755);
  // Defines the names the shown lines may use: the device and detail come from the script's
  // arguments, `complain` reports and exits 1, and `try_later` is 75.
  std::string runner =
      "set -u\ndevice=$1 detail=$2\n"
      "complain() { shift; echo \"complained: $*\" >&2; exit 1; }\n"
      "try_later=75\n";
  for (const std::string program : {"scp", "ssh", "rsync", "git", "curl"}) {
    install_retriever_stub(bin, program);
    // Each program becomes a shell function that calls its stub in `bin`, so the shown lines run
    // the stubs, not the real programs.
    runner += program + "() { '" + bin + "/" + program + "' \"$@\"; }\n";
  }
  write_file(dir.file("fetch"), runner + shown);

  const struct {
    std::string device;
    std::string source;  // what the copy is to fetch
  } cases[] = {
      {"edge1", "backup@edge1:running-config"},
      {"2001:db8::1", "backup@[2001:db8::1]:running-config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // The detail holds words that look like options and a command substitution; none may reach an
    // argument in front of "--".
    const std::string detail = "412: %SYS-5-CONFIG_I: -rf --help $(id)";
    const run_result done =
        run_in_private_dev(log.dev, {"sh", dir.file("fetch"), c.device, detail});
    EXPECT_EQ(done.status, 0) << done.stderr_text;
    const auto calls = read_retrievals(bin);
    ASSERT_GE(calls.size(), 2u);
    bool copied = false;
    for (const auto& call : calls) {
      const auto dashes = std::find(call.args.begin(), call.args.end(), "--");
      ASSERT_NE(dashes, call.args.end()) << call.args[0];
      for (auto arg = call.args.begin(); arg != dashes; ++arg) {
        // An argument right after "-m" is message text and may contain the device or the detail;
        // every other argument before "--" must contain neither.
        const bool message = arg != call.args.begin() && *(arg - 1) == "-m";
        EXPECT_TRUE(message || (arg->find(c.device) == std::string::npos &&
                                arg->find(detail) == std::string::npos))
            << *arg;
      }
      // A copy counts only when the argument right after "--" is the expected source, with an IPv6
      // device in brackets.
      copied = copied || (dashes + 1 != call.args.end() && dashes[1] == c.source);
    }
    EXPECT_TRUE(copied);
    for (const auto& call : calls)
      std::remove((bin + "/calls/call." + std::to_string(call.pid)).c_str());
  }
}

TEST_F(ExampleRetriever, RecordsWhatTheDaemonHandsOn) {
  // Here the daemon starts the script, so the spool has to be in the environment it inherits.
  setenv("BRANTWICK_SPOOL", spool.c_str(), 1);
  retriever = script;
  write_file(logfile,
             device_line("edge2", "77: *Mar  3 10:15:09.900: %LINK-3-UPDOWN: down") +
                 change_line("edge1", " on vty0 (192.0.2.1)") +
                 change_line("core1", " on vty1 (192.0.2.7)"));
  start();
  // Only two "Executing" lines are awaited, because only the two change lines trigger the script
  // and the edge2 UPDOWN line does not.
  ASSERT_TRUE(wait_for(log, "Executing '" + script + "'", 60s, 2));
  // A timeout here is not a failure in itself; the size assertion that follows reports it.
  wait_until([&] { return requests().size() >= 2; }, 30s, 50ms);
  const auto found = requests();
  ASSERT_EQ(found.size(), 2u);
  const std::string tail =
      ": *Mar  3 10:15:02.123: %SYS-5-CONFIG_I: Configured from console by admin";
  // Sorted by name, core1's record comes before edge1's.
  EXPECT_EQ(found[0].second,
            "device: core1\ndetail: 412" + tail + " on vty1 (192.0.2.7)\n");
  EXPECT_EQ(found[1].second,
            "device: edge1\ndetail: 412" + tail + " on vty0 (192.0.2.1)\n");
}

}  // namespace
}  // namespace brantwick::testing

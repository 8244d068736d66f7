// Devices, rsyslogd, logrotate and the daemon together, as on a log host: what
// the retriever receives, and what the operator reads in the system log.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "e2e/syslog_chain.h"
#include "support/daemon_state.h"
#include "support/proc_reader.h"
#include "support/wait.h"

namespace brantwick::testing {
namespace {

// One message as a device sends it, and what the retriever must receive for it.
struct sent {
  std::string device;  // as the syslog daemon names the sender
  std::string detail;  // the line from its fifth field on, with the line end
  bool notice = false;
};

using retrieved = std::pair<std::string, std::string>;  // device, detail

int serial = 0;

std::string change_text() {
  ++serial;
  return "%SYS-5-CONFIG_I: Configured from console by admin on vty0 (192.0.2." +
         std::to_string(serial) + ")";
}

std::string ordinary_text() {
  ++serial;
  return "%LINK-3-UPDOWN: Interface Gi0/" + std::to_string(serial) +
         ", changed state to down";
}

struct EndToEnd : ::testing::Test {
  syslog_chain chain;
  std::string retriever;
  std::string pidfile;
  process_guard daemon;
  std::set<pid_t> seen;  // retrievals already handed out by `new_retrievals`

  void SetUp() override {
    chain.start();
    retriever = install_retriever_stub(chain.dir.path);
    pidfile = chain.dir.file("brantwick.pid");
  }

  void TearDown() override {
    if (HasFailure()) chain.dump();
  }

  // A router names no host in its messages: the syslog daemon names it by the
  // address it sent from.
  sent router(const std::string& address, const std::string& text) {
    const std::string body =
        std::to_string(300 + serial) + ": *Mar  3 10:15:02.123: " + text;
    send_from(address, chain.port, "<189>" + body);
    return {address, body + "\n", text.find("%SYS-5-CONFIG_I") != std::string::npos};
  }

  // A host's own syslog client names it in the message.
  sent host(const std::string& name, const std::string& text) {
    send_with_logger(name, chain.port, "netconf", text);
    return {name, "netconf: " + text + "\n",
            text.find("%SYS-5-CONFIG_I") != std::string::npos};
  }

  // The retrieval each device's first notice in `batch` calls for.
  static std::vector<retrieved> expected(const std::vector<sent>& batch) {
    std::vector<retrieved> wanted;
    std::set<std::string> devices;
    for (const sent& s : batch)
      if (s.notice && devices.insert(s.device).second)
        wanted.emplace_back(s.device, s.detail);
    std::sort(wanted.begin(), wanted.end());
    return wanted;
  }

  static std::vector<std::string> texts(const std::vector<sent>& batch) {
    std::vector<std::string> lines;
    for (const sent& s : batch) lines.push_back(s.detail.substr(0, s.detail.size() - 1));
    return lines;
  }

  // Started as an operator starts it, with `options` before the file; it detaches.
  run_result start_daemon(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{brantwick_binary(), "-p", pidfile, "-t", "1", "-r",
                                  retriever};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(chain.devices_log);
    const run_result started = run_in_private_dev(chain.dev, args);
    EXPECT_EQ(started.status, 0) << started.stderr_text;
    if (const pid_t pid = started_pid(pidfile)) daemon.pid = pid;
    return started;
  }

  std::vector<retrieval> new_retrievals() {
    std::vector<retrieval> fresh;
    for (const retrieval& r : read_retrievals(chain.dir.path))
      if (seen.insert(r.pid).second) fresh.push_back(r);
    return fresh;
  }

  static std::vector<retrieved> pairs(const std::vector<retrieval>& calls) {
    std::vector<retrieved> found;
    for (const retrieval& r : calls)
      found.emplace_back(r.args.empty() ? "" : r.args[0],
                         r.args.size() < 2 ? "" : r.args[1]);
    std::sort(found.begin(), found.end());
    return found;
  }

  // Waits for `passes` more passes to end, then until every retriever the daemon
  // reported as spawned has recorded its call; returns the calls not yet seen.
  std::vector<retrieved> settle(std::size_t passes) {
    EXPECT_TRUE(chain.wait_for("Sleeping for", chain.count("Sleeping for") + passes));
    wait_until(
        [&] {
          return read_retrievals(chain.dir.path).size() >= chain.count("Spawned process");
        },
        30s, 50ms);
    EXPECT_EQ(read_retrievals(chain.dir.path).size(), chain.count("Spawned process"));
    return pairs(new_retrievals());
  }

  bool stopped() const { return process_state(daemon.pid) == 'T'; }

  // Sends `batch` while the daemon is stopped, so that a single pass finds all
  // of it in `file`, and returns the retrievals started after it.
  std::vector<retrieved> pass_over(const std::function<std::vector<sent>()>& send,
                                   const std::string& file = "") {
    kill(daemon.pid, SIGSTOP);
    EXPECT_TRUE(wait_until([&] { return stopped(); }, 30s, 50ms));
    const std::vector<sent> batch = send();
    EXPECT_TRUE(
        chain.wait_for_lines(file.empty() ? chain.devices_log : file, texts(batch)));
    kill(daemon.pid, SIGCONT);
    // A pass in progress when it stopped may end first; the one after reads the
    // batch; one more shows that nothing is retrieved twice.
    return settle(3);
  }

  // Renamed, a new file created, rsyslogd told to reopen.
  void rotate_by_rename() {
    logrotate("create", "  create\n  postrotate\n    kill -HUP \"$(cat " +
                            chain.rsyslogd_pidfile + ")\"\n  endscript\n");
    EXPECT_TRUE(chain.wait_until_devices_log_written()) << "rsyslogd did not reopen";
  }

  void logrotate(const std::string& name, const std::string& how) {
    const std::string conf = chain.dir.file(name + ".conf");
    write_file(conf, chain.devices_log + " {\n  rotate 3\n  missingok\n" + how + "}\n");
    EXPECT_EQ(
        run_command({"logrotate", "-f", "-s", chain.dir.file("logrotate.state"), conf}),
        0)
        << name;
  }
};

TEST_F(EndToEnd, DiagnosticsCarryTheIdentityAndThePidsOfTheirProcesses) {
  const std::vector<sent> before = {router("127.0.0.2", change_text()),
                                    router("127.0.0.2", ordinary_text()),
                                    host("sw-access1", change_text())};
  ASSERT_TRUE(chain.wait_for_lines(chain.devices_log, texts(before)));
  const run_result started = start_daemon();
  ASSERT_GT(daemon.pid, 0);
  const std::vector<retrieved> calls = settle(1);
  ASSERT_EQ(calls, expected(before));
  // Each retriever's own message was sent before it recorded its call, but
  // rsyslogd may write it a moment later.
  ASSERT_TRUE(chain.wait_for("Executing '", calls.size()));

  std::vector<diagnostic> all;
  for (const diagnostic& d : chain.diagnostics()) {
    if (d.ident == "e2e-probe") continue;
    EXPECT_EQ(d.ident, "brantfetch") << d.text;
    all.push_back(d);
  }
  const auto with = [&](const std::string& needle) {
    std::vector<diagnostic> found;
    for (const diagnostic& d : all)
      if (d.text.find(needle) != std::string::npos) found.push_back(d);
    return found;
  };

  // The process that was started tells the daemon's pid, which the pid file holds.
  ASSERT_EQ(with("Running with pid").size(), 1u);
  EXPECT_EQ(with("Running with pid")[0].text,
            "Running with pid " + std::to_string(daemon.pid));
  EXPECT_EQ(with("Running with pid")[0].severity, "info");
  EXPECT_EQ(with("Running with pid")[0].pid, started.pid);
  EXPECT_NE(started.pid, daemon.pid);

  // The daemon reports its passes under its own pid.
  ASSERT_FALSE(with("Sleeping for").empty());
  for (const diagnostic& d : with("Sleeping for")) {
    EXPECT_EQ(d.text, "Sleeping for 1 seconds");
    EXPECT_EQ(d.severity, "debug");
    EXPECT_EQ(d.pid, daemon.pid);
  }
  ASSERT_EQ(with("has rotated").size(), 1u);
  EXPECT_EQ(with("has rotated")[0].text,
            "Log file '" + chain.devices_log + "' has rotated");
  EXPECT_EQ(with("has rotated")[0].severity, "info");
  EXPECT_EQ(with("has rotated")[0].pid, daemon.pid);
  std::set<std::string> revealed;
  for (const diagnostic& d : with("reveals config change")) {
    EXPECT_EQ(d.severity, "info");
    EXPECT_EQ(d.pid, daemon.pid);
    revealed.insert(d.text);
  }
  EXPECT_EQ(
      revealed,
      (std::set<std::string>{
          "Logfile '" + chain.devices_log + "' reveals config change on '127.0.0.2'",
          "Logfile '" + chain.devices_log + "' reveals config change on 'sw-access1'"}));

  // Each retriever is named by the daemon, and says so itself before it starts.
  std::set<pid_t> retriever_pids;
  for (const retrieval& r : read_retrievals(chain.dir.path)) retriever_pids.insert(r.pid);
  std::set<pid_t> spawned, executing;
  for (const diagnostic& d : with("Spawned process")) {
    EXPECT_EQ(d.severity, "debug");
    EXPECT_EQ(d.pid, daemon.pid);
    spawned.insert(std::stoi(d.text.substr(std::string("Spawned process ").size())));
  }
  for (const diagnostic& d : with("Executing '")) {
    EXPECT_EQ(d.text, "Executing '" + retriever + "' to retrieve configuration");
    EXPECT_EQ(d.severity, "debug");
    executing.insert(d.pid);
  }
  EXPECT_EQ(spawned, retriever_pids);
  EXPECT_EQ(executing, retriever_pids);
}

TEST_F(EndToEnd, EachChangedDeviceIsRetrievedOnceUnderTheNameTheLogGivesIt) {
  start_daemon();
  ASSERT_GT(daemon.pid, 0);
  ASSERT_EQ(settle(1), std::vector<retrieved>{});

  std::vector<sent> batch;
  const std::vector<retrieved> calls = pass_over([&] {
    batch = {
        router("127.0.0.2", ordinary_text()),
        router("127.0.0.2", change_text()),
        host("sw-access1", ordinary_text()),
        router("127.0.0.3", change_text()),
        router("127.0.0.2", change_text()),  // the second of this device in one pass
        host("sw-access1", change_text()),
        router("127.0.0.4", ordinary_text()),  // no change: no retrieval
        host("sw-access2", change_text()),
        host("sw-access1", change_text()),
        router("127.0.0.3", ordinary_text()),
    };
    return batch;
  });
  EXPECT_EQ(calls, expected(batch));
  ASSERT_EQ(calls.size(), 4u);
  // The first notice of each device is the one handed on.
  EXPECT_EQ(calls[0], retrieved(batch[1].device, batch[1].detail));
}

TEST_F(EndToEnd, RotationByRenameAndByCopyLosesAndRepeatsNoNotice) {
  const std::vector<sent> before = {router("127.0.0.2", change_text()),
                                    host("sw-core1", ordinary_text()),
                                    host("sw-core1", change_text())};
  ASSERT_TRUE(chain.wait_for_lines(chain.devices_log, texts(before)));
  start_daemon();
  ASSERT_GT(daemon.pid, 0);
  EXPECT_EQ(settle(1), expected(before));

  std::vector<sent> first;
  const std::vector<retrieved> first_calls = pass_over([&] {
    first = {router("127.0.0.2", change_text()), router("127.0.0.3", change_text()),
             host("sw-core1", ordinary_text()), host("sw-core1", change_text())};
    return first;
  });
  EXPECT_EQ(first_calls, expected(first));

  rotate_by_rename();
  ASSERT_TRUE(chain.wait_for("has rotated", 2));
  std::vector<sent> between;
  const std::vector<retrieved> between_calls = pass_over([&] {
    between = {router("127.0.0.3", change_text()), host("sw-core2", change_text()),
               router("127.0.0.4", ordinary_text()), host("sw-core1", change_text())};
    return between;
  });
  EXPECT_EQ(between_calls, expected(between));

  // Copied and emptied in place; rsyslogd writes on at the new end.
  logrotate("copytruncate", "  copytruncate\n");
  ASSERT_TRUE(chain.wait_for("has been truncated", 1));
  std::vector<sent> after;
  const std::vector<retrieved> after_calls = pass_over([&] {
    after = {host("sw-core2", ordinary_text()), router("127.0.0.2", change_text()),
             host("sw-core2", change_text()), router("127.0.0.4", change_text())};
    return after;
  });
  EXPECT_EQ(after_calls, expected(after));

  EXPECT_EQ(chain.count("Log file '" + chain.devices_log + "' has rotated"), 2u);
  EXPECT_EQ(chain.count("Log file '" + chain.devices_log + "' has been truncated"), 1u);
  // The rotations did what they were asked to: each batch lies where it should.
  EXPECT_TRUE(chain.wait_for_lines(chain.devices_log + ".2", texts(first), 0s));
  EXPECT_TRUE(chain.wait_for_lines(chain.devices_log + ".1", texts(between), 0s));
  EXPECT_TRUE(chain.wait_for_lines(chain.devices_log, texts(after), 0s));
  EXPECT_EQ(read_file(chain.devices_log).find(between[0].detail), std::string::npos);
}

// Rotations that fall between two checks.

// A notice that reaches the file after the last check and before a rename lies
// in the renamed file: the next check finishes that one before the new file.
TEST_F(EndToEnd, NoticeLoggedJustBeforeARenameIsRetrieved) {
  start_daemon();
  ASSERT_GT(daemon.pid, 0);
  ASSERT_EQ(settle(1), std::vector<retrieved>{});
  std::vector<sent> last;
  const std::vector<retrieved> calls = pass_over(
      [&] {
        last = {router("127.0.0.2", change_text())};
        EXPECT_TRUE(chain.wait_for_lines(chain.devices_log, texts(last)));
        rotate_by_rename();
        return last;
      },
      chain.devices_log + ".1");
  EXPECT_EQ(calls, expected(last));
}

// With copytruncate, a notice that reaches the file after the last check and
// before the copy lies in the copy alone: the next check finishes the copy
// before it reads the emptied file. Twice, so that the second rotation also
// moves (and compresses) the first copy.
struct copy_rotation {
  const char* name;
  const char* how;
};

void PrintTo(const copy_rotation& c, std::ostream* out) {
  *out << c.name;
}

struct CopyRotation : EndToEnd, ::testing::WithParamInterface<copy_rotation> {};

TEST_P(CopyRotation, NoticeLoggedJustBeforeTheCopyIsRetrieved) {
  start_daemon();
  ASSERT_GT(daemon.pid, 0);
  ASSERT_EQ(settle(1), std::vector<retrieved>{});
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // An emptied file that was read to its start shows no truncation: the
    // point reached must lie past it.
    const std::vector<sent> ordinary = {host("sw-core1", ordinary_text())};
    ASSERT_TRUE(chain.wait_for_lines(chain.devices_log, texts(ordinary)));
    ASSERT_EQ(settle(2), std::vector<retrieved>{});
    std::vector<sent> last;
    const std::vector<retrieved> calls = pass_over(
        [&] {
          last = {router("127.0.0.2", change_text()), host("sw-edge9", change_text())};
          EXPECT_TRUE(chain.wait_for_lines(chain.devices_log, texts(last)));
          logrotate(GetParam().name, GetParam().how);
          return last;
        },
        chain.devices_log + ".1");
    EXPECT_EQ(calls, expected(last));
    EXPECT_EQ(
        chain.count("Reading the rest of rotated log file '" + chain.devices_log + ".1'"),
        static_cast<std::size_t>(round));
  }
}

const copy_rotation copy_rotations[] = {
    {"copytruncate", "  copytruncate\n"},
    {"compressed", "  copytruncate\n  compress\n  delaycompress\n"},
};

INSTANTIATE_TEST_SUITE_P(Logrotate, CopyRotation, ::testing::ValuesIn(copy_rotations),
                         [](const auto& info) { return std::string(info.param.name); });

// A file emptied in place that grows past the point reached before the next
// check shows no change of size; the bytes before that point show the
// truncation, and the file is read from its start.
TEST_F(EndToEnd, NoticeInAFileTruncatedAndRegrownIsRetrieved) {
  start_daemon();
  ASSERT_GT(daemon.pid, 0);
  ASSERT_EQ(settle(1), std::vector<retrieved>{});
  const std::size_t reached = read_file(chain.devices_log).size();
  std::vector<sent> batch;
  const std::vector<retrieved> calls = pass_over([&] {
    logrotate("copytruncate", "  copytruncate\n");
    batch = {router("127.0.0.2", change_text())};
    for (int i = 0; i < 100 && read_file(chain.devices_log).size() <= reached; ++i) {
      batch.push_back(router("127.0.0.3", ordinary_text()));
      EXPECT_TRUE(chain.wait_for_lines(chain.devices_log, texts(batch)));
    }
    return batch;
  });
  EXPECT_EQ(calls, expected(batch));
}

// rsyslogd as a stock log host runs it: no template named, so that it writes
// RFC 3339 timestamps, where the fourth field is message text.
struct StockLayout : EndToEnd {
  void SetUp() override {
    chain.devices_template.clear();
    EndToEnd::SetUp();
  }
};

TEST_F(StockLayout, SendersAreNamedByTheLogAndNamedNoticesRetrieved) {
  start_daemon({"-m", "%SYS-5-CONFIG_I", "-m", "UI_COMMIT_COMPLETED", "-m",
                "%VSHD-5-VSHD_SYSLOG_CONFIG_I"});
  ASSERT_GT(daemon.pid, 0);
  ASSERT_EQ(settle(1), std::vector<retrieved>{});
  const std::string sample = read_file(chain.devices_log);
  ASSERT_EQ(sample.find("Mar "), std::string::npos) << "not the stock layout: " << sample;

  std::vector<sent> batch;
  const std::vector<retrieved> calls = pass_over([&] {
    batch = {
        router("127.0.0.2", change_text()),
        host("sw-access1", ordinary_text()),
        host("sw-access1", change_text()),
        // A user of sw-access2 who names another device: the log names the sender.
        host("sw-access2", "core-sw-9 %SYS-5-CONFIG_I: x"),
    };
    send_with_logger("mx1", chain.port, "mgd[7729]",
                     "UI_COMMIT_COMPLETED: commit complete");
    batch.push_back({"mx1", "mgd[7729]: UI_COMMIT_COMPLETED: commit complete\n", true});
    send_with_logger("nx1", chain.port, "vshd",
                     "%VSHD-5-VSHD_SYSLOG_CONFIG_I: Configured from vty by admin");
    batch.push_back({"nx1",
                     "vshd: %VSHD-5-VSHD_SYSLOG_CONFIG_I: Configured from vty by admin\n",
                     true});
    return batch;
  });
  EXPECT_EQ(calls, expected(batch));
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(chain.count("layout brantwick does not know"), 0u);
}

// rsyslogd writes on into the renamed file until it is told to reopen, which
// logrotate does after its rename, sooner or later: whatever the delay and the
// interval, every device that logged a notice is retrieved once.
struct reopen_case {
  const char* name;
  const char* delay;     // seconds between the rename and rsyslogd's reopening
  const char* interval;  // -t
};

void PrintTo(const reopen_case& c, std::ostream* out) {
  *out << c.name;
}

struct LateReopen : EndToEnd, ::testing::WithParamInterface<reopen_case> {};

TEST_P(LateReopen, EveryDeviceIsRetrievedOnce) {
  const reopen_case& c = GetParam();
  start_daemon({"-t", c.interval});
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(chain.wait_for("Sleeping for", 1));

  // Routers at addresses of their own, each with one notice, sent steadily
  // while the file is rotated.
  constexpr int routers = 600;
  auto address = [](int i) {
    return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250);
  };
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < routers; ++i) {
      send_from(address(i), chain.port,
                "<189>" + std::to_string(i) + ": %SYS-5-CONFIG_I: Configured from vty");
      sent = i + 1;
      std::this_thread::sleep_for(2ms);  // a steady stream, not one burst
    }
  });
  EXPECT_TRUE(wait_until([&] { return sent >= routers / 3; }, 60s));
  logrotate("create", std::string("  create\n  postrotate\n    sleep ") + c.delay +
                          "; kill -HUP \"$(cat " + chain.rsyslogd_pidfile +
                          ")\"\n  endscript\n");
  sender.join();
  // Every notice lies in one of the two files.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string both =
            read_file(chain.devices_log + ".1") + read_file(chain.devices_log);
        return std::count(both.begin(), both.end(), '\n') >= routers;
      },
      60s, 50ms));
  EXPECT_TRUE(wait_until(
      [&] { return read_retrievals(chain.dir.path).size() >= routers; }, 120s, 50ms));
  // Quiet once rsyslogd reopened the new file, the renamed one is let go; by
  // then all is read, and every retrieval begun has recorded its call.
  EXPECT_TRUE(
      chain.wait_for("Done with rotated log file '" + chain.devices_log + ".1'", 1));
  EXPECT_TRUE(wait_until(
      [&] {
        return read_retrievals(chain.dir.path).size() >= chain.count("Spawned process");
      },
      30s, 50ms));
  const std::map<std::string, int> called = devices_called(chain.dir.path);
  EXPECT_EQ(called.size(), static_cast<std::size_t>(routers));
  for (const auto& [device, times] : called) EXPECT_EQ(times, 1) << device;
}

const reopen_case reopen_cases[] = {
    {"AtOnceWithoutPause", "0", "0"},          {"AfterAFifthWithoutPause", "0.2", "0"},
    {"AfterTwoSecondsWithoutPause", "2", "0"}, {"AtOnceEverySecond", "0", "1"},
    {"AfterAFifthEverySecond", "0.2", "1"},    {"AfterTwoSecondsEverySecond", "2", "1"},
};

INSTANTIATE_TEST_SUITE_P(Rsyslogd, LateReopen, ::testing::ValuesIn(reopen_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file per sending host and program, as rsyslogd makes them from the host
// name and the tag (a new tag stands for a new day's file), watched by a
// pattern, and rotated by a pattern while the senders go on.
struct PerDevice : EndToEnd {
  void SetUp() override {
    const std::string hosts = chain.dir.file("hosts");
    chain.devices_dyna_file =
        hosts + "/%hostname:::secpath-replace%/%programname:::secpath-replace%.log";
    chain.devices_log = hosts + "/127.0.0.9/1.log";  // the probe's file
    EndToEnd::SetUp();
  }

  void start_watching(const std::string& interval) {
    const std::vector<std::string> args{
        brantwick_binary(), "-p", pidfile,   "-t",
        interval,           "-r", retriever, chain.dir.file("hosts") + "/*/*.log"};
    const run_result started = run_in_private_dev(chain.dev, args);
    ASSERT_EQ(started.status, 0) << started.stderr_text;
    daemon.pid = started_pid(pidfile);
  }

  // Each of `batch`'s devices, once, with the detail of its notice.
  std::vector<retrieved> wait_for_all(const std::vector<sent>& batch) {
    const std::vector<retrieved> wanted = expected(batch);
    std::vector<retrieved> got;
    wait_until(
        [&] {
          got = pairs(read_retrievals(chain.dir.path));
          return got.size() >= wanted.size();
        },
        60s, 50ms);
    return got;
  }

  sent tagged(const std::string& name, const std::string& tag) {
    const std::string text = change_text();
    send_with_logger(name, chain.port, tag, text);
    return {name, tag + ": " + text + "\n", true};
  }
};

TEST_F(PerDevice, NewHostsAndNewFilesAreReadAtOnce) {
  start_watching("0");
  std::vector<sent> batch;
  // Host names the log host had never seen, each making its directory and file.
  for (const char* name : {"edge-a", "edge-b", "edge-c"})
    batch.push_back(tagged(name, "netconf"));
  EXPECT_EQ(wait_for_all(batch), expected(batch));
  // A new file of a known host: its first line is the notice.
  batch.push_back(tagged("edge-d", "day1"));
  batch.push_back(tagged("edge-e", "day2"));
  EXPECT_EQ(wait_for_all(batch), expected(batch));
  EXPECT_TRUE(chain.wait_for("Watching new log file", 5));
}

TEST_F(PerDevice, RotationByPatternWhileSendersGoOnLosesAndRepeatsNothing) {
  start_watching("1");
  std::vector<sent> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(tagged("r" + std::to_string(i), "netconf"));
  EXPECT_EQ(wait_for_all(batch), expected(batch));
  const std::string conf = chain.dir.file("per-device.conf");
  write_file(conf, chain.dir.file("hosts") +
                       "/*/*.log {\n  rotate 3\n  missingok\n  create\n  sharedscripts\n"
                       "  postrotate\n    kill -HUP \"$(cat " +
                       chain.rsyslogd_pidfile + ")\"\n  endscript\n}\n");
  constexpr int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    std::thread rotation([&] {
      EXPECT_EQ(
          run_command({"logrotate", "-f", "-s", chain.dir.file("logrotate.state"), conf}),
          0);
    });
    // Every host logs a new notice while logrotate renames its file.
    for (int i = 0; i < 6; ++i) tagged("r" + std::to_string(i), "netconf");
    rotation.join();
    EXPECT_TRUE(wait_until(
        [&] { return read_retrievals(chain.dir.path).size() >= 6u * (round + 1); }, 60s,
        50ms));
  }
  // Two more passes after the last notice: nothing read again.
  EXPECT_TRUE(chain.wait_for("Sleeping for", chain.count("Sleeping for") + 2));
  std::map<std::string, int> per_device;
  for (const retrieval& r : read_retrievals(chain.dir.path)) ++per_device[r.args.at(0)];
  for (int i = 0; i < 6; ++i) EXPECT_EQ(per_device["r" + std::to_string(i)], rounds + 1);
  EXPECT_EQ(per_device.size(), 6u);
}

}  // namespace
}  // namespace brantwick::testing

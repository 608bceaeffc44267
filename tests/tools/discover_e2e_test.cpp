// vyn-discover end to end: the real binary against simulated terminals on the
// sandbox's network and on umockdev PTYs (discover_fixture.h).
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <umockdev.h>

#include <map>
#include <set>
#include <sstream>

#include "discover_fixture.h"

using namespace vyn::test;
using namespace vyn::test::discover;
using ::testing::HasSubstr;

namespace {

// Ports 3 and 12 are chosen for their order: sorted as text, ttyS12 would come before ttyS3, and
// the table and the JSON both expect the numeric order.
TEST_F(DiscoverE2E, Rs232TableAndJson) {
    rs232(3, "Till-3");
    rs232(12, "Till-12");
    startSerial();
    RunResult r = run({"rs232"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "  TYPE   NAME     PORT/ADDRESS  ALIAS/MAC\n"
              "  rs232  Till-3   /dev/ttyS3\n"
              "  rs232  Till-12  /dev/ttyS12\n"
              "2 terminals\n");
    // standard error is a pipe: no progress indication
    EXPECT_EQ(r.err, "");
    RunResult j = run({"rs232", "--json"});
    ASSERT_EQ(j.exitCode, 0);
    auto doc = json(j);
    // Stops the test on a wrong count, so that the element read next is known to exist.
    ASSERT_EQ(doc["results"].size(), 2u);
    EXPECT_EQ(doc["results"][1]["port"], "/dev/ttyS12");
    EXPECT_EQ(doc["errors"].size(), 0u);
}

TEST_F(DiscoverE2E, ProgressOnlyWhenStandardErrorIsATerminal) {
    rs232(3, "Till-3");
    startSerial();
    // The last argument gives the tool a terminal as standard error; the other runs have a pipe
    // there and expect silence.
    RunResult tty = runCapture({kDiscover, "rs232"}, std::chrono::seconds(30), work_, true);
    EXPECT_EQ(tty.exitCode, 0);
    EXPECT_THAT(tty.err, HasSubstr("searching rs232..."));
    // the spinner's line is blanked out at the end, and the table is untouched
    EXPECT_EQ(tty.err.back(), '\r');
    EXPECT_THAT(tty.out, HasSubstr("Till-3"));
    // Standard error is a terminal again, so the option alone must account for the silence.
    RunResult quiet =
        runCapture({kDiscover, "--no-progress", "rs232"}, std::chrono::seconds(30), work_, true);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(DiscoverE2E, UsbWithAliasAndAuthorizedPairs) {
    // The values are vendor, product, tty name and, for the first device, the udev link that
    // should appear as its alias. The second device has a pair the tool does not search unless
    // told to.
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM0", "posterm"});
    tb_.addUsbSerial({"04AB", "0C1D", "ttyUSB0"});
    // Ties a simulated terminal to the master side of each PTY. The entries have to be in place
    // before startSerial is called.
    setups_.push_back({tb_.masterFd("ttyACM0"), {.name = "Kiosk-1"}});
    setups_.push_back({tb_.masterFd("ttyUSB0"), {.name = "Kiosk-2"}});
    startSerial();
    // The test writes into /etc/udev/rules.d below, so it must stop here if that directory is the
    // machine's own.
    ASSERT_TRUE(vyn::test::inPrivateEtc("/etc/udev/rules.d"))
        << "the rules directory must be the sandbox's own";
    // Names the rules file written next, whose SYMLINK entry for product 0001 carries the alias
    // posterm.
    std::ofstream(work_ + "/vynutilities.properties") << "udevRuleFile=99-tools-test.rules\n";
    std::ofstream("/etc/udev/rules.d/99-tools-test.rules")
        << "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0001\", SYMLINK+=\"posterm\"\n";

    // Without --authorize the 04AB:0C1D adapter is left out although its terminal would answer.
    auto only = json(run({"usb", "--json"}));
    ASSERT_EQ(only["results"].size(), 1u);
    EXPECT_EQ(only["results"][0]["port"], "ttyACM0");
    EXPECT_EQ(only["results"][0]["alias"], "posterm");

    // The pair is given in lower case while the device reports 04AB and 0C1D, so the match must
    // not depend on case.
    RunResult r = run({"--authorize", "04ab:0c1d", "usb"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Kiosk-1  ttyACM0       posterm"));
    EXPECT_THAT(r.out, HasSubstr("Kiosk-2  ttyUSB0"));
    EXPECT_THAT(r.out, HasSubstr("2 terminals"));
}

TEST_F(DiscoverE2E, IpSearchAndBusyReplyPort) {
    auto ip = ipTerminals({{"198.51.100.20", "Lobby-20", {2, 0, 0, 0, 0, 0x20}},
                           {"198.51.100.21", "Lobby-21", {2, 0, 0, 0, 0, 0x21}}});
    auto doc = json(run({"ip", "--json"}));
    ASSERT_EQ(doc["results"].size(), 2u);
    // Collected in a set because the order in which the two answers arrive is not fixed.
    std::set<std::string> names{doc["results"][0]["name"], doc["results"][1]["name"]};
    EXPECT_EQ(names, (std::set<std::string>{"Lobby-20", "Lobby-21"}));
    for (const auto &t : doc["results"]) {
        // The first 15 characters are the five bytes both addresses share; only the last byte, 20
        // or 21, differs.
        EXPECT_EQ(t["mac"].get<std::string>().substr(0, 15), "02:00:00:00:00:");
        EXPECT_EQ(t["activated"], false);
    }

    // Occupies the port on which the tool expects the terminals' replies. It stays held to the end
    // of the test, so every later run meets the same failure.
    PortHolder busy;
    RunResult r = run({"ip"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_THAT(r.err, HasSubstr("65003"));
    // the search did not happen: it found nothing, but that is not "no terminal"
    EXPECT_EQ(r.out, "");
    // One failing search does not stop the others: usb and rs232 still run and are the only ones
    // named as having found nothing, while the exit code still reports the failed IP search.
    RunResult rest = run({"all"});
    EXPECT_EQ(rest.exitCode, 7);
    EXPECT_EQ(rest.out, "no terminal found by the usb, rs232 searches\n");
    RunResult j = run({"--json", "all"});
    EXPECT_EQ(j.exitCode, 7);
    auto all = json(j);
    EXPECT_EQ(all["command"], "all");
    // Only the search that failed leaves an error. "code" and "exit" are separate fields that are
    // both 7 here; for a silent serial port they differ.
    ASSERT_EQ(all["errors"].size(), 1u);
    EXPECT_EQ(all["errors"][0]["source"], "ip");
    EXPECT_EQ(all["errors"][0]["code"], 7);
    EXPECT_EQ(all["errors"][0]["exit"], 7);
    auto ipOnly = json(run({"--json", "ip"}));
    // Even when the only search failed, results is an empty array and not null, so a reader can
    // loop over it unconditionally.
    EXPECT_EQ(ipOnly["results"], nlohmann::json::array());
    EXPECT_EQ(ipOnly["errors"][0]["source"], "ip");
}

TEST_F(DiscoverE2E, ActivateThenMarkedInEverySearch) {
    rs232(3, "Till-3");
    rs232(4, "Till-4");
    startSerial();
    auto ip = ipTerminals({{"198.51.100.22", "Lobby-22", {2, 0, 0, 0, 0, 0x22}}});

    // Asked before anything is stored: an empty store has an exit code of its own, 5, and the JSON
    // form reports it as an error beside an empty result list.
    RunResult none = run({"activated"});
    EXPECT_EQ(none.exitCode, 5);
    EXPECT_THAT(none.err, HasSubstr("no terminal is activated"));
    auto noneJson = json(run({"activated", "--json"}));
    EXPECT_EQ(noneJson["results"], nlohmann::json::array());
    EXPECT_EQ(noneJson["errors"][0]["exit"], 5);

    RunResult a = run({"activate", "rs232", "/dev/ttyS4"});
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(a.out, "activated rs232 terminal Till-4 on /dev/ttyS4\n");
    // The bare name ttyS4 must mean the same port as /dev/ttyS4 above, and activating the stored
    // terminal once more must succeed.
    auto again = json(run({"--json", "activate", "rs232", "ttyS4"}));
    EXPECT_EQ(again["command"], "activate rs232");
    EXPECT_EQ(again["results"][0]["name"], "Till-4");
    EXPECT_EQ(run({"activated"}).out, "Till-4 (rs232)\n");

    auto doc = json(run({"all", "--json"}));
    // Counts the marks across all transports: of the three terminals found, two serial and one IP,
    // exactly one may carry the mark.
    int marked = 0;
    for (const auto &t : doc["results"])
        if (t["activated"] == true) {
            ++marked;
            EXPECT_EQ(t["name"], "Till-4");
        }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(doc["results"].size(), 3u);
    EXPECT_THAT(run({"all"}).out, HasSubstr("* rs232  Till-4"));

    // an IP terminal stored as given, marked with its ssl flag
    RunResult i = run({"activate", "ip", "--ip", "198.51.100.22", "--mac", "02:00:00:00:00:22",
                       "--name", "Lobby-22", "--ssl", "1", "--json"});
    EXPECT_EQ(i.exitCode, 0) << i.err;
    EXPECT_EQ(json(i)["results"][0]["useSsl"], 1);
    // The search finds the terminal on the network by itself, and the mark comes from matching it
    // with the stored record.
    auto ipDoc = json(run({"ip", "--json"}));
    ASSERT_EQ(ipDoc["results"].size(), 1u);
    EXPECT_EQ(ipDoc["results"][0]["activated"], true);
    EXPECT_EQ(ipDoc["results"][0]["useSsl"], 1);
    // There is one activated terminal for all transports, so storing the IP terminal has replaced
    // Till-4.
    EXPECT_EQ(json(run({"activated", "--json"}))["results"][0]["transport"], "ip");
}

TEST_F(DiscoverE2E, ActivationFailuresKeepTheStoredTerminal) {
    rs232(3, "Till-3");
    startSerial();
    // The starting point for the cases below: without a stored terminal, the check that it
    // survives each failure would mean nothing.
    ASSERT_EQ(run({"activate", "rs232", "ttyS3"}).exitCode, 0);
    // exit is the tool's own code, which is not the library's: the library's 4 for a silent port
    // becomes 3, and its 9 for a missing node becomes 4.
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *errPart;
    };
    // The last path would resolve outside /dev, so it is a usage error with exit code 2, even
    // though its final name is that of the port that works.
    const Case cases[] = {
        {{"activate", "rs232", "ttyS5"}, 3, "sent nothing"},  // silent port: 4 from the library
        {{"activate", "usb", "ttyNOPE0"}, 4, "cannot be opened"},    // no node: 9
        {{"activate", "rs232", "/dev/../ttyS3"}, 2, "leaves /dev"},  // refused before the library
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.back() << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.errPart));
        // Read back after every case, so a failure that overwrote or cleared the store is blamed
        // on the case that did it.
        EXPECT_EQ(run({"activated"}).out, "Till-3 (rs232)\n");
    }
    // ttyS6 is another silent port. The JSON shows both numbers side by side: 4 as the library
    // gave it and 3 as the tool exits.
    auto j = json(run({"--json", "activate", "rs232", "ttyS6"}));
    EXPECT_EQ(j["command"], "activate rs232");
    EXPECT_EQ(j["errors"][0]["source"], "library");
    EXPECT_EQ(j["errors"][0]["code"], 4);
    EXPECT_EQ(j["errors"][0]["exit"], 3);
}

// A plain file blocks the directory even for root, whom missing write permission would not stop,
// so the failure does not depend on who runs the test.
TEST_F(DiscoverE2E, StoreThatCannotBeWrittenGivesItsExitCode) {
    rs232(3, "Till-3");
    startSerial();
    // a file where the activated-terminal directory belongs
    std::ofstream(storeDir()) << "in the way\n";
    RunResult ip = run({"activate", "ip", "--ip", "198.51.100.30", "--mac", "02:00:00:00:00:30",
                        "--name", "Lobby-30"});
    EXPECT_EQ(ip.exitCode, 6);
    EXPECT_THAT(ip.err, HasSubstr("MarquetileLinux.txt cannot be written"));
    RunResult serial = run({"activate", "rs232", "ttyS3"});
    EXPECT_EQ(serial.exitCode, 6);  // the terminal answered; the file failed
    // Neither failed attempt left anything behind that could be taken for an activated terminal.
    EXPECT_EQ(run({"activated"}).exitCode, 5);
    // Frees the path, so that a directory can be made there again.
    std::remove(storeDir().c_str());
}

TEST_F(DiscoverE2E, LogGoesToTheFileGiven) {
    rs232(3, "Till-3");
    startSerial();
    const std::string log = work_ + "/lib.log";
    ASSERT_EQ(run({"--log", log, "--authorize", "1234:abcd", "rs232"}).exitCode, 0);
    const std::string text = readFile(log);
    // The pair added by --authorize is in the log, so the file was already in use when that option
    // was carried out.
    EXPECT_THAT(text, HasSubstr("Add Authorized VID/PID 0x1234, 0xabcd"));
    EXPECT_THAT(text, HasSubstr("Name=(Till-3)"));
}

// A till application's log in the library's default place: the tool, which
// keeps no log without --log, must leave it as it is (not even empty it).
TEST_F(DiscoverE2E, LeavesTheLogOfARunningHostAlone) {
    const std::string planted = "/tmp/VYNUtilities.txt";
    const std::string text = "99.99.00 10:00:00 01/01/2026\tthe till's own line\n";
    // Removes whatever an earlier run left at this path, so the planted text starts in a new file.
    std::remove(planted.c_str());
    std::ofstream(planted, std::ios::binary) << text;
    // Three ways through the tool: one that only prints help, one that searches, and one that
    // reads the store.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"all"},
          std::vector<std::string>{"activated"}}) {
        SCOPED_TRACE(args.front());
        RunResult r = run(args);
        // Success is not required, since "activated" exits with 5 when nothing is stored. Only
        // exit code 1 is ruled out.
        EXPECT_NE(r.exitCode, 1) << r.err;
        // The whole text is compared, so an added line is noticed as well as a file that was
        // emptied.
        EXPECT_EQ(readFile(planted), text);
    }
    std::remove(planted.c_str());
}

// --log FILE works even when the default log is refused (owned by whoever
// loaded the library first, here a directory or a planted link), and the
// default place is never written.
TEST_F(DiscoverE2E, LogGoesToTheFileGivenWhileTheDefaultIsRefused) {
    rs232(3, "Till-3");
    startSerial();
    const std::string fallback = "/tmp/VYNUtilities.txt";
    const std::string target = work_ + "/linked-to.txt";
    // The directory comes first and the link second, so the second pass has to clear away the
    // directory the first one made.
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a symbolic link at the default path"
                            : "a directory at the default path");
        ::rmdir(fallback.c_str());
        // For a symbolic link this removes the link itself and leaves the file it points to.
        std::remove(fallback.c_str());
        if (asLink) {
            // The known content shows afterwards whether anything was written through the link.
            std::ofstream(target, std::ios::binary) << "kept\n";
            ASSERT_EQ(::symlink(target.c_str(), fallback.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(fallback.c_str(), 0755), 0);
        }
        // Each pass has its own log, so the lines of the first cannot satisfy the checks of the
        // second.
        const std::string log = work_ + (asLink ? "/b.log" : "/a.log");
        ASSERT_EQ(run({"--log", log, "rs232"}).exitCode, 0);
        const std::string text = readFile(log);
        // This line is about the library being attached, the earliest moment it could log, and it
        // must already be in the file given by --log.
        EXPECT_THAT(text, HasSubstr("\tVYNUtilities: DllMain attached\n"));
        EXPECT_THAT(text, HasSubstr("Name=(Till-3)"));
        if (asLink) {
            EXPECT_EQ(readFile(target), "kept\n");
        }
    }
    std::remove(fallback.c_str());
}

// The doctor exits with 10 when it finds a problem, unlike the IP search, which exits with 7 for
// the same held port.
TEST_F(DiscoverE2E, DoctorNamesTheBusyPort) {
    PortHolder busy;
    RunResult r = run({"doctor", "--json"});
    EXPECT_EQ(r.exitCode, 10) << r.out << r.err;
    auto doc = json(r);
    // Without this flag the test would also pass if the reply-port check were missing from the
    // results, because the expectations inside the loop would not run.
    bool seen = false;
    for (const auto &f : doc["results"])
        if (f["check"] == "reply-port") {
            seen = true;
            EXPECT_EQ(f["problem"], true);
            EXPECT_THAT(f["fix"].get<std::string>(), HasSubstr("65003"));
        }
    EXPECT_TRUE(seen);
    EXPECT_THAT(run({"doctor"}).out, HasSubstr("PROBLEM  reply-port"));
}

// The conventions: --version without the library, help on standard output,
// every message with the tool's name, usage errors in the envelope.
TEST_F(DiscoverE2E, VersionHelpAndUsageErrors) {
    RunResult v = run({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "vyn-discover " VYN_TOOL_VERSION "\n");
    EXPECT_EQ(v.err, "");
    // Help that was asked for goes to standard output and succeeds; the usage errors further down
    // leave standard output empty and exit with 2.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"watch", "--help"}, {"activate", "--help"}}) {
        RunResult h = run(args);
        EXPECT_EQ(h.exitCode, 0);
        EXPECT_THAT(h.out, HasSubstr("Usage"));
        EXPECT_EQ(h.err, "");
    }
    EXPECT_THAT(run({"watch", "--help"}).out, HasSubstr("128 + the signal's number"));
    // In order: no command at all, an unknown command, an interval that is not a number, activate
    // without a transport, and a device filter that is not hexadecimal.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"bogus"}, {"watch", "--interval", "abc"}, {"activate"}, {"--device", "zz:", "usb"}};
    // Each argument list is copied, because --json is appended to it for the second run.
    for (auto args : bad) {
        RunResult r = run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        std::istringstream lines(r.err);
        // A message of several lines must carry the tool's name on every line, not just the first.
        // rfind with position 0 can only match at the start, so it works as a prefix test.
        for (std::string l; std::getline(lines, l);)
            EXPECT_EQ(l.rfind("vyn-discover: ", 0), 0u) << l;
        // The envelope must appear even though the command line is wrong, including the case where
        // --json is the only argument.
        args.push_back("--json");
        RunResult j = run(args);
        EXPECT_EQ(j.exitCode, 2);
        EXPECT_EQ(json(j)["errors"][0]["source"], "usage");
    }
}

TEST_F(DiscoverE2E, PairsAndTheDeviceFilter) {
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM0"});
    tb_.addUsbSerial({"04AB", "0C1D", "ttyUSB0"});
    setups_.push_back({tb_.masterFd("ttyACM0"), {.name = "Kiosk-1"}});
    setups_.push_back({tb_.masterFd("ttyUSB0"), {.name = "Kiosk-2"}});
    startSerial();

    // With no rules file installed, rulesFile is null and no pair is marked as covered. The
    // built-in pairs come first and the one from --authorize last, each with its source.
    auto p = json(run({"pairs", "--json", "--authorize", "04ab:0c1d"}));
    EXPECT_TRUE(p["rulesFile"].is_null());
    ASSERT_FALSE(p["results"].empty());
    EXPECT_EQ(
        p["results"][0],
        nlohmann::json(
            {{"vendor", "ffe1"}, {"product", "0001"}, {"source", "default"}, {"udevRule", false}}));
    EXPECT_EQ(p["results"].back()["source"], "--authorize");
    EXPECT_THAT(run({"pairs"}).out, HasSubstr("udev rules file: not installed"));

    // installed: the pairs its lines name are marked
    std::ofstream("/etc/udev/rules.d/60-vynutilities.rules")
        << "ATTRS{idVendor}==\"ffe1\", ATTRS{idProduct}==\"0001\", GROUP=\"dialout\"\n";
    // The file now names ffe1:0001 only, so the first pair changes to true while the second stays
    // false.
    p = json(run({"pairs", "--json"}));
    EXPECT_EQ(p["rulesFile"], "/etc/udev/rules.d/60-vynutilities.rules");
    EXPECT_EQ(p["results"][0]["udevRule"], true);
    EXPECT_EQ(p["results"][1]["udevRule"], false);
    // Removed before the filter cases, which should run as if no rules file were installed.
    std::remove("/etc/udev/rules.d/60-vynutilities.rules");

    struct Case {
        const char *filter;
        std::vector<std::string> ports;
    };
    // A filter may be a full pair, only a vendor ("ffe1:"), only a product (":0c1d") or a device
    // path. One that matches nothing gives an empty list, and the output is still a valid
    // document.
    const Case cases[] = {
        {"04ab:0c1d", {"ttyUSB0"}},    {"ffe1:", {"ttyACM0"}}, {":0c1d", {"ttyUSB0"}},
        {"/dev/ttyACM0", {"ttyACM0"}}, {"1234:5678", {}},
    };
    for (const auto &c : cases) {
        // Each run is a new process, so the pair has to be authorized again every time. Without
        // that, the cases for ttyUSB0 would be empty because of the missing authorization and not
        // because of the filter.
        auto doc = json(run({"--authorize", "04ab:0c1d", "--device", c.filter, "usb", "--json"}));
        std::vector<std::string> ports;
        for (const auto &t : doc["results"]) ports.push_back(t["port"]);
        EXPECT_EQ(ports, c.ports) << c.filter;
    }
}

}  // namespace

namespace {

const std::string kSim = VYN_TERMINAL_SIM_PATH;

TEST_F(DiscoverE2E, SimulatorFollowsTheConventions) {
    // The options must work both on the program itself and after each of its subcommands, with the
    // same output.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"ip", "--version"}, {"serial", "--version"}}) {
        args.insert(args.begin(), kSim);
        RunResult v = runCapture(args, std::chrono::seconds(10));
        EXPECT_EQ(v.exitCode, 0);
        EXPECT_EQ(v.out, "vyn-terminal-sim " VYN_TOOL_VERSION "\n");
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"ip", "--help"}, {"serial", "--help"}}) {
        // The lists hold only the arguments; the program's path has to come first.
        args.insert(args.begin(), kSim);
        RunResult h = runCapture(args, std::chrono::seconds(10));
        EXPECT_EQ(h.exitCode, 0);
        EXPECT_THAT(h.out, HasSubstr("usage: vyn-terminal-sim"));
        EXPECT_EQ(h.err, "");
    }
    RunResult bad = runCapture({kSim, "bogus"}, std::chrono::seconds(10));
    EXPECT_EQ(bad.exitCode, 2);
    // Error messages start with the program's name, the same rule as for vyn-discover.
    EXPECT_EQ(bad.err.rfind("vyn-terminal-sim: ", 0), 0u) << bad.err;
}

TEST_F(DiscoverE2E, SimulatedIpTerminalsHaveDistinctDefaultMacs) {
    // No --mac is given, so the simulator has to choose the addresses itself. They are expected to
    // count up from 02:00:5e:00:00:01.
    Child sim({kSim, "ip", "--name", "Sim-A", "--name", "Sim-B", "--name", "Sim-C"}, work_);
    std::string ready;
    // Waits until the simulator reports that it is ready; a search started earlier could miss
    // terminals that are not listening yet.
    ASSERT_TRUE(sim.readLine(ready, std::chrono::seconds(10))) << sim.err();
    ASSERT_EQ(ready, "ready");
    auto doc = json(run({"ip", "--json"}));
    // A set drops duplicates, so two terminals sharing a MAC would leave fewer than the three
    // expected entries.
    std::set<std::string> macs;
    for (const auto &t : doc["results"]) macs.insert(t["mac"].get<std::string>());
    EXPECT_EQ(macs, (std::set<std::string>{"02:00:5e:00:00:01", "02:00:5e:00:00:02",
                                           "02:00:5e:00:00:03"}));
}

}  // namespace

namespace {

// doctor in the sandbox: a verdict per USB tty, the rules file, the default
// log, a firewall rule planted in the sandbox's own network namespace, and
// the held reply port.
TEST_F(DiscoverE2E, DoctorSaysWhyATerminalIsMissing) {
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM0"});  // a default pair, answering
    tb_.addUsbSerial({"1234", "5678", "ttyACM1"});  // a pair nobody authorized
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM2"});  // held exclusively by another program
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM3"});  // silent
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM4"});  // mode 000
    // Only ttyACM0 and ttyACM1 get a simulated terminal. The other three have nobody on the master
    // side, so a probe that can open them gets no answer.
    setups_.push_back({tb_.masterFd("ttyACM0"), {.name = "Kiosk-0"}});
    setups_.push_back({tb_.masterFd("ttyACM1"), {.name = "Never-Asked"}});
    startSerial();
    // another program holds it and has locked it, as serial programs do (the
    // preload answers no TIOCEXCL; the probe seam's test covers EBUSY)
    int held = open("/dev/ttyACM2", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An flock lock lasts as long as the open file it was taken on, so this descriptor stays open
    // until the last doctor run is over.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0) << strerror(errno);
    // no permission: the sandbox's root may open anything, so the doctor runs
    // without the capabilities that override file modes
    int closedNode = open("/dev/ttyACM4", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(closedNode, 0);
    // The mode is changed through the descriptor, so it applies to the node that was actually
    // opened. The descriptor is then closed, as nothing needs to hold this device.
    ASSERT_EQ(fchmod(closedNode, 0), 0) << strerror(errno);
    close(closedNode);

    // the default log is a directory: the library cannot log there
    struct statfs fs {};
    ASSERT_EQ(statfs("/tmp", &fs), 0);
    // What follows deletes and creates entries in /tmp, so the test stops unless a tmpfs is
    // mounted there.
    ASSERT_EQ(fs.f_type, TMPFS_MAGIC) << "/tmp must be the sandbox's own";
    std::remove("/tmp/VYNUtilities.txt");  // the earlier runs' log
    // A directory cannot be opened for writing even by root, so the log fails without relying on
    // permissions.
    ASSERT_EQ(mkdir("/tmp/VYNUtilities.txt", 0700), 0) << strerror(errno);
    // a firewall that drops the terminals' replies, in this namespace only
    ASSERT_EQ(system("/usr/sbin/nft add table inet vyntest && "
                     "/usr/sbin/nft add chain inet vyntest input '{ type filter hook input "
                     "priority 0; policy accept; }' && "
                     "/usr/sbin/nft add rule inet vyntest input udp dport 65003 drop"),
              0);
    // The port is held while the firewall rule also drops its packets, so the doctor has to report
    // both causes and not stop at the first.
    PortHolder busy;

    RunResult r = run({"doctor", "--json"});
    EXPECT_EQ(r.exitCode, 10) << r.err;
    auto doc = json(r);
    // All the tty findings share the check name usb-tty, so they are kept by their subject, the
    // device path. The others are kept by check name.
    std::map<std::string, nlohmann::json> tty;
    std::map<std::string, nlohmann::json> check;
    for (const auto &f : doc["results"]) {
        if (f["check"] == "usb-tty")
            tty[f["subject"]] = f;
        else
            check[f["check"]] = f;
    }
    EXPECT_EQ(tty["/dev/ttyACM0"]["verdict"], "listed");
    EXPECT_THAT(tty["/dev/ttyACM0"]["detail"].get<std::string>(), HasSubstr("Kiosk-0"));
    // A terminal is attached here and would answer, so the verdict must come from the missing
    // authorization. The fix spells out the option with this device's own pair.
    EXPECT_EQ(tty["/dev/ttyACM1"]["verdict"], "not-authorized");
    EXPECT_THAT(tty["/dev/ttyACM1"]["fix"].get<std::string>(), HasSubstr("--authorize 1234:5678"));
    EXPECT_EQ(tty["/dev/ttyACM2"]["verdict"], "busy");
    EXPECT_EQ(tty["/dev/ttyACM3"]["verdict"], "no-answer");
    // as root with every capability, the node opens
    EXPECT_EQ(tty["/dev/ttyACM4"]["verdict"], "no-answer");
    // Root gets its capabilities from the bounding set when a program is started, so dropping
    // these two there makes file modes count again for the doctor. The user is still root, but
    // mode 000 now denies it.
    RunResult limited =
        runCapture({"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                    kDiscover, "doctor", "--json"},
                   std::chrono::seconds(30), work_);
    auto limitedDoc = json(limited);
    int limitedSeen = 0;
    // value() with a default is used because a finding may have no subject, and reading a missing
    // key from a const object is not allowed.
    for (const auto &f : limitedDoc["results"])
        if (f.value("subject", "") == "/dev/ttyACM4") {
            ++limitedSeen;
            EXPECT_EQ(f["verdict"], "no-permission") << limited.err;
            EXPECT_THAT(f["fix"].get<std::string>(), HasSubstr("udev rules file"));
        }
    // Exactly one finding for this node is required; without the count, a missing one would pass
    // unnoticed.
    EXPECT_EQ(limitedSeen, 1);

    // without the right to read the rules, the doctor says it cannot tell
    RunResult noNet = runCapture(
        {"/usr/bin/setpriv", "--bounding-set", "-net_admin", kDiscover, "doctor", "--json"},
        std::chrono::seconds(30), work_);
    // The document needs a name of its own: looping over json(noNet)["results"] directly would
    // refer into a temporary that, before C++23, is destroyed before the loop starts.
    const auto noNetDoc = json(noNet);
    for (const auto &f : noNetDoc["results"])
        if (f["check"] == "firewall") {
            // Not being able to read the rules is not reported as a problem, since nothing is
            // known to be wrong; the detail says so instead.
            EXPECT_EQ(f["problem"], false);
            EXPECT_THAT(f["detail"].get<std::string>(), HasSubstr("cannot tell (needs root)"));
        }
    EXPECT_EQ(check["udev-rules"]["problem"], false);  // root needs no group
    EXPECT_EQ(check["log"]["problem"], true);
    EXPECT_THAT(check["log"]["detail"].get<std::string>(), HasSubstr("not a regular file"));
    EXPECT_EQ(check["firewall"]["problem"], true);
    // The fix has to say insert and not add: nft adds a rule at the end of the chain, after the
    // drop, where it would not be reached.
    EXPECT_THAT(check["firewall"]["fix"].get<std::string>(),
                HasSubstr("nft insert rule inet vyntest input udp dport 65003 accept"));
    EXPECT_EQ(check["reply-port"]["problem"], true);

    // authorized, the same tty is listed; the table says the same as the JSON
    RunResult t = run({"--authorize", "1234:5678", "doctor"});
    // Same device as the not-authorized one above; the only difference is the option, and now its
    // terminal's name is shown.
    EXPECT_THAT(t.out,
                HasSubstr("ok       usb-tty: /dev/ttyACM1 (1234:5678) answers as Never-Asked"));
    EXPECT_THAT(t.out, HasSubstr("PROBLEM  usb-tty: /dev/ttyACM2 (ffe1:0001) is busy"));

    // VYN_LOG_FILE set: the default log does not matter
    setenv("VYN_LOG_FILE", (work_ + "/lib.log").c_str(), 1);
    auto withEnv = json(run({"doctor", "--json"}));
    // Cleared straight after the run, because programs started later from this process would
    // inherit it.
    unsetenv("VYN_LOG_FILE");
    for (const auto &f : withEnv["results"])
        if (f["check"] == "log") {
            EXPECT_EQ(f["problem"], false);
            EXPECT_THAT(f["detail"].get<std::string>(), HasSubstr("VYN_LOG_FILE is set"));
        }
    // Closing the descriptor also gives up the lock.
    close(held);
    // Leaves the default log path free again for whatever runs next.
    rmdir("/tmp/VYNUtilities.txt");
    (void)!system("/usr/sbin/nft delete table inet vyntest");
}

}  // namespace

// vyn-discover end to end: the real binary against simulated terminals on the
// sandbox's network and on umockdev PTYs. The child inherits the testbed
// (UMOCKDEV_DIR, the preload) and the private network of this process.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <umockdev.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "sim_terminals.h"
#include "testbed.h"

using namespace vyn::demo;
using ::testing::HasSubstr;
using vyn::test::Testbed;

namespace {

const std::string kDiscover = VYN_DISCOVER_PATH;

// The library's directory in the home of the user database (the sandbox's
// private one), never $HOME, which may still name the real home.
std::string storeDir() {
    const passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir) throw std::runtime_error("no home directory");
    return std::string(pw->pw_dir) + "/.QuenduroMarquetile";
}

class DiscoverE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        tb_.addRs232Ports();
        char t[] = "/tmp/vyn-tools.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        work_ = t;
        // a fresh activated-terminal file for every test
        (void)!system(("rm -rf '" + storeDir() + "'").c_str());
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), kDiscover);
        return runCapture(args, std::chrono::seconds(30), work_);
    }

    static nlohmann::json json(const RunResult &r) {
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }

    // A terminal on ttySn that answers with name.
    void rs232(int n, const std::string &name) {
        setups_.push_back({tb_.masterFd("ttyS" + std::to_string(n)), name});
    }
    void startSerial() { serial_ = std::make_unique<SerialTerminals>(setups_); }

    Testbed tb_;
    std::string work_;
    std::vector<SerialTerminalSetup> setups_;
    std::unique_ptr<SerialTerminals> serial_;
};

// Holds UDP 65003 as another program would.
struct PortHolder {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    PortHolder() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(65003);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~PortHolder() { close(fd); }
};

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
    ASSERT_EQ(doc["terminals"].size(), 2u);
    EXPECT_EQ(doc["terminals"][1]["port"], "/dev/ttyS12");
    EXPECT_EQ(doc["errors"].size(), 0u);
}

TEST_F(DiscoverE2E, ProgressOnlyWhenStandardErrorIsATerminal) {
    rs232(3, "Till-3");
    startSerial();
    RunResult tty = runCapture({kDiscover, "rs232"}, std::chrono::seconds(30), work_, true);
    EXPECT_EQ(tty.exitCode, 0);
    EXPECT_THAT(tty.err, HasSubstr("searching rs232..."));
    // the spinner's line is blanked out at the end, and the table is untouched
    EXPECT_EQ(tty.err.back(), '\r');
    EXPECT_THAT(tty.out, HasSubstr("Till-3"));
    RunResult quiet =
        runCapture({kDiscover, "--no-progress", "rs232"}, std::chrono::seconds(30), work_, true);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(DiscoverE2E, UsbWithAliasAndAuthorizedPairs) {
    tb_.addUsbSerial({"ffe1", "0001", "ttyACM0", "posterm"});
    tb_.addUsbSerial({"04AB", "0C1D", "ttyUSB0"});
    setups_.push_back({tb_.masterFd("ttyACM0"), "Kiosk-1"});
    setups_.push_back({tb_.masterFd("ttyUSB0"), "Kiosk-2"});
    startSerial();
    struct statfs fs {};
    ASSERT_EQ(statfs("/etc/udev/rules.d", &fs), 0);
    ASSERT_EQ(fs.f_type, TMPFS_MAGIC) << "the rules directory must be the sandbox's own";
    std::ofstream(work_ + "/vynutilities.properties") << "udevRuleFile=99-tools-test.rules\n";
    std::ofstream("/etc/udev/rules.d/99-tools-test.rules")
        << "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0001\", SYMLINK+=\"posterm\"\n";

    auto only = json(run({"usb", "--json"}));
    ASSERT_EQ(only["terminals"].size(), 1u);
    EXPECT_EQ(only["terminals"][0]["port"], "ttyACM0");
    EXPECT_EQ(only["terminals"][0]["alias"], "posterm");

    RunResult r = run({"--authorize", "04ab:0c1d", "usb"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Kiosk-1  ttyACM0       posterm"));
    EXPECT_THAT(r.out, HasSubstr("Kiosk-2  ttyUSB0"));
    EXPECT_THAT(r.out, HasSubstr("2 terminals"));
}

TEST_F(DiscoverE2E, IpSearchAndBusyReplyPort) {
    IpTerminals ip({{"198.51.100.20", "Lobby-20", {2, 0, 0, 0, 0, 0x20}},
                    {"198.51.100.21", "Lobby-21", {2, 0, 0, 0, 0, 0x21}}});
    auto doc = json(run({"ip", "--json"}));
    ASSERT_EQ(doc["terminals"].size(), 2u);
    std::set<std::string> names{doc["terminals"][0]["name"], doc["terminals"][1]["name"]};
    EXPECT_EQ(names, (std::set<std::string>{"Lobby-20", "Lobby-21"}));
    for (const auto &t : doc["terminals"]) {
        EXPECT_EQ(t["mac"].get<std::string>().substr(0, 15), "02:00:00:00:00:");
        EXPECT_EQ(t["activated"], false);
    }

    PortHolder busy;
    RunResult r = run({"ip"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_THAT(r.err, HasSubstr("65003"));
    RunResult j = run({"--json", "all"});
    EXPECT_EQ(j.exitCode, 7);
    auto all = json(j);
    ASSERT_EQ(all["errors"].size(), 1u);
    EXPECT_EQ(all["errors"][0]["transport"], "ip");
    EXPECT_EQ(all["errors"][0]["code"], 7);
}

TEST_F(DiscoverE2E, ActivateThenMarkedInEverySearch) {
    rs232(3, "Till-3");
    rs232(4, "Till-4");
    startSerial();
    IpTerminals ip({{"198.51.100.22", "Lobby-22", {2, 0, 0, 0, 0, 0x22}}});

    RunResult none = run({"activated"});
    EXPECT_EQ(none.exitCode, 5);
    EXPECT_THAT(none.err, HasSubstr("no terminal is activated"));

    RunResult a = run({"activate", "rs232", "/dev/ttyS4"});
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(a.out, "activated rs232 terminal Till-4 on /dev/ttyS4\n");
    EXPECT_EQ(run({"activated"}).out, "Till-4 (rs232)\n");

    auto doc = json(run({"all", "--json"}));
    int marked = 0;
    for (const auto &t : doc["terminals"])
        if (t["activated"] == true) {
            ++marked;
            EXPECT_EQ(t["name"], "Till-4");
        }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(doc["terminals"].size(), 3u);
    EXPECT_THAT(run({"all"}).out, HasSubstr("* rs232  Till-4"));

    // an IP terminal stored as given, marked with its ssl flag
    RunResult i = run({"activate", "ip", "--ip", "198.51.100.22", "--mac", "02:00:00:00:00:22",
                       "--name", "Lobby-22", "--ssl", "1"});
    EXPECT_EQ(i.exitCode, 0) << i.err;
    auto ipDoc = json(run({"ip", "--json"}));
    ASSERT_EQ(ipDoc["terminals"].size(), 1u);
    EXPECT_EQ(ipDoc["terminals"][0]["activated"], true);
    EXPECT_EQ(ipDoc["terminals"][0]["useSsl"], 1);
    EXPECT_EQ(json(run({"activated", "--json"}))["activated"]["transport"], "ip");
}

TEST_F(DiscoverE2E, ActivationFailuresKeepTheStoredTerminal) {
    rs232(3, "Till-3");
    startSerial();
    ASSERT_EQ(run({"activate", "rs232", "ttyS3"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *errPart;
    };
    const Case cases[] = {
        {{"activate", "rs232", "ttyS5"}, 3, "sent nothing"},  // silent port: 4 from the library
        {{"activate", "usb", "ttyNOPE0"}, 4, "cannot be opened"},    // no node: 9
        {{"activate", "rs232", "/dev/../ttyS3"}, 2, "leaves /dev"},  // refused before the library
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.back() << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.errPart));
        EXPECT_EQ(run({"activated"}).out, "Till-3 (rs232)\n");
    }
    auto j = json(run({"--json", "activate", "rs232", "ttyS6"}));
    EXPECT_EQ(j["error"]["code"], 4);
    EXPECT_EQ(j["error"]["exit"], 3);
}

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
    EXPECT_EQ(run({"activated"}).exitCode, 5);
    std::remove(storeDir().c_str());
}

TEST_F(DiscoverE2E, LogGoesToTheFileGiven) {
    rs232(3, "Till-3");
    startSerial();
    const std::string log = work_ + "/lib.log";
    ASSERT_EQ(run({"--log", log, "--authorize", "1234:abcd", "rs232"}).exitCode, 0);
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_THAT(text, HasSubstr("Add Authorized VID/PID 0x1234, 0xabcd"));
    EXPECT_THAT(text, HasSubstr("Name=(Till-3)"));
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A till application's log in the library's default place: the tool, which
// keeps no log without --log, must leave it as it is (not even empty it).
TEST_F(DiscoverE2E, LeavesTheLogOfARunningHostAlone) {
    const std::string planted = "/tmp/VYNUtilities.txt";
    const std::string text = "99.99.00 10:00:00 01/01/2026\tthe till's own line\n";
    std::remove(planted.c_str());
    std::ofstream(planted, std::ios::binary) << text;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"all"},
          std::vector<std::string>{"activated"}}) {
        SCOPED_TRACE(args.front());
        RunResult r = run(args);
        EXPECT_NE(r.exitCode, 1) << r.err;
        EXPECT_EQ(slurp(planted), text);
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
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a symbolic link at the default path"
                            : "a directory at the default path");
        ::rmdir(fallback.c_str());
        std::remove(fallback.c_str());
        if (asLink) {
            std::ofstream(target, std::ios::binary) << "kept\n";
            ASSERT_EQ(::symlink(target.c_str(), fallback.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(fallback.c_str(), 0755), 0);
        }
        const std::string log = work_ + (asLink ? "/b.log" : "/a.log");
        ASSERT_EQ(run({"--log", log, "rs232"}).exitCode, 0);
        const std::string text = slurp(log);
        EXPECT_THAT(text, HasSubstr("\tVYNUtilities: DllMain attached\n"));
        EXPECT_THAT(text, HasSubstr("Name=(Till-3)"));
        if (asLink) {
            EXPECT_EQ(slurp(target), "kept\n");
        }
    }
    std::remove(fallback.c_str());
}

TEST_F(DiscoverE2E, DoctorNamesTheBusyPort) {
    PortHolder busy;
    RunResult r = run({"doctor", "--json"});
    EXPECT_EQ(r.exitCode, 10) << r.out << r.err;
    auto doc = json(r);
    bool seen = false;
    for (const auto &f : doc["findings"])
        if (f["check"] == "reply-port") {
            seen = true;
            EXPECT_EQ(f["problem"], true);
            EXPECT_THAT(f["fix"].get<std::string>(), HasSubstr("65003"));
        }
    EXPECT_TRUE(seen);
    EXPECT_THAT(run({"doctor"}).out, HasSubstr("PROBLEM  reply-port"));
}

TEST_F(DiscoverE2E, WatchReportsComingAndGoingUntilSigint) {
    IpTerminals ip({{"198.51.100.23", "Lobby-23", {2, 0, 0, 0, 0, 0x23}}});
    Child w({kDiscover, "watch", "--json", "--interval", "0.2"}, work_);
    std::string line;
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
    auto e = nlohmann::json::parse(line);
    EXPECT_EQ(e["event"], "appeared");
    EXPECT_EQ(e["terminal"]["name"], "Lobby-23");

    // a USB terminal is plugged in: udev's event starts a USB search
    std::string sys = tb_.addUsbSerial({"ffe1", "0001", "ttyACM3"});
    SerialTerminals t({{tb_.masterFd("ttyACM3"), "Kiosk-3"}});
    umockdev_testbed_uevent(tb_.get(), sys.c_str(), "add");
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
    e = nlohmann::json::parse(line);
    EXPECT_EQ(e["event"], "appeared");
    EXPECT_EQ(e["terminal"]["port"], "ttyACM3");

    // unplugged: gone from udev; any tty event brings the next USB search
    tb_.removeDevice("/sys" + sys);
    umockdev_testbed_uevent(tb_.get(), "/sys/devices/platform/serial8250/tty/ttyS0", "change");
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
    e = nlohmann::json::parse(line);
    EXPECT_EQ(e["event"], "disappeared");
    EXPECT_EQ(e["terminal"]["port"], "ttyACM3");

    w.signal(SIGINT);
    EXPECT_EQ(w.wait(std::chrono::seconds(10)), 0) << w.err();
}

}  // namespace

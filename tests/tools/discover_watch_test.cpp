// vyn-discover watch end to end: the real binary against simulated terminals
// in the sandbox's network and a umockdev testbed (discover_fixture.h). Its
// events carry the searches' terminal objects, with the time they were seen.
#include <signal.h>
#include <umockdev.h>

#include <cctype>

#include "discover_fixture.h"

using namespace vyn::test;
using namespace vyn::test::discover;

namespace {

// The next watch envelope of a transport's rounds that reports a change
// (rounds without one come too, and the other transports' rounds: an IP
// terminal that a busy machine keeps from answering twice comes and goes in
// between), within 30 s.
nlohmann::json nextEvent(Child &w, std::string &all, const std::string &transport) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && w.readLine(line, std::chrono::seconds(10))) {
        all += line + "\n";
        auto e = nlohmann::json::parse(line);
        if (e["round"]["transport"] == transport && !e["results"].empty()) return e;
    }
    ADD_FAILURE() << "no event; stderr: " << w.err();
    return nullptr;
}

// "2026-12-26T04:01:02.123Z"
bool isSeenTime(const nlohmann::json &seen) {
    static const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (!seen.is_string()) return false;
    const std::string s = seen.get<std::string>();
    if (s.size() != form.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
            return false;
    return true;
}

// A text line: the time seen, then the change.
void expectTextChange(const std::string &line, const std::string &change) {
    EXPECT_TRUE(isSeenTime(nlohmann::json(line.substr(0, line.find(' '))))) << line;
    EXPECT_EQ(line.substr(line.find(' ') + 1), change);
}

class DiscoverWatch : public DiscoverE2E {
  protected:
    // Stops the watch as Ctrl-C does and checks every line it wrote.
    void stopAndCheck(Child &w, std::string &lines) {
        w.signal(SIGINT);
        EXPECT_EQ(w.wait(std::chrono::seconds(10)), 128 + SIGINT) << w.err();
        std::string rest;
        while (w.readLine(rest, std::chrono::seconds(1))) lines += rest + "\n";
        expectValid(lines, true);
    }
};

TEST_F(DiscoverWatch, WatchReportsComingAndGoingUntilSigint) {
    auto ip = ipTerminals({{"198.51.100.23", "Lobby-23", {2, 0, 0, 0, 0, 0x23}}});
    Child w({kDiscover, "watch", "--json", "--interval", "0.2"}, work_);
    std::string lines;
    auto e = nextEvent(w, lines, "ip");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["command"], "watch");
    EXPECT_EQ(e["round"]["transport"], "ip");
    EXPECT_EQ(e["results"][0]["event"], "appeared");
    EXPECT_EQ(e["results"][0]["terminal"]["name"], "Lobby-23");
    EXPECT_TRUE(isSeenTime(e["results"][0]["seen"])) << e;

    // a USB terminal is plugged in: udev's event starts a USB search
    std::string sys = tb_.addUsbSerial({"ffe1", "0001", "ttyACM3"});
    vyn::test::SerialTerminals t({{tb_.masterFd("ttyACM3"), {.name = "Kiosk-3"}}});
    umockdev_testbed_uevent(tb_.get(), ("/sys" + sys).c_str(), "add");
    e = nextEvent(w, lines, "usb");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["round"]["transport"], "usb");
    EXPECT_EQ(e["results"][0]["event"], "appeared");
    EXPECT_EQ(e["results"][0]["terminal"]["port"], "ttyACM3");
    EXPECT_EQ(e["results"][0]["terminal"]["vendor"], "ffe1");

    // unplugged: gone from udev; any tty event brings the next USB search
    tb_.removeDevice("/sys" + sys);
    umockdev_testbed_uevent(tb_.get(), "/sys/devices/platform/serial8250/tty/ttyS0", "change");
    e = nextEvent(w, lines, "usb");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["results"][0]["event"], "disappeared");
    EXPECT_EQ(e["results"][0]["terminal"]["port"], "ttyACM3");
    EXPECT_FALSE(e["results"][0].contains("missedRounds"));
    // ended by the signal, as a shell counts it, after its own clean-up
    stopAndCheck(w, lines);
}

TEST_F(DiscoverWatch, WatchEndsWithTheSignalsStatus) {
    Child w({kDiscover, "watch", "--interval", "0.2"}, work_);
    std::string line;
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
    EXPECT_EQ(line, "watching (Ctrl-C to stop)");
    w.signal(SIGTERM);
    EXPECT_EQ(w.wait(std::chrono::seconds(10)), 128 + SIGTERM) << w.err();
    // it stopped by itself (a process killed by the signal would not say so)
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(5)));
    EXPECT_EQ(line, "stopped");
}

// A USB plug and unplug in the testbed, reported in the list's shape: the
// event's terminal is the object `usb --json` gives for it.
TEST_F(DiscoverWatch, PlugAndUnplugInTheListsShape) {
    Child w({kDiscover, "watch", "--json"}, work_);
    std::string lines, line;
    // the first USB round, before anything is plugged
    for (;;) {
        ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
        lines += line + "\n";
        if (nlohmann::json::parse(line)["round"]["transport"] == "usb") break;
    }
    std::string sys = tb_.addUsbSerial({"ffe1", "0001", "ttyACM1", "posterm"});
    vyn::test::SerialTerminals t({{tb_.masterFd("ttyACM1"), {.name = "Kiosk-1"}}});
    umockdev_testbed_uevent(tb_.get(), ("/sys" + sys).c_str(), "add");
    auto e = nextEvent(w, lines, "usb");
    ASSERT_FALSE(e.is_null());
    ASSERT_EQ(e["results"].size(), 1u);
    const auto plugged = e["results"][0];
    EXPECT_EQ(plugged["event"], "appeared");
    EXPECT_TRUE(isSeenTime(plugged["seen"])) << plugged;

    // no tty event meanwhile, so the watch asks no port while this search runs
    RunResult list = run({"usb", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    auto listed = json(list);
    ASSERT_EQ(listed["results"].size(), 1u);
    EXPECT_EQ(plugged["terminal"], listed["results"][0]);

    tb_.removeDevice("/sys" + sys);
    umockdev_testbed_uevent(tb_.get(), "/sys/devices/platform/serial8250/tty/ttyS0", "change");
    e = nextEvent(w, lines, "usb");
    ASSERT_FALSE(e.is_null());
    ASSERT_EQ(e["results"].size(), 1u);
    EXPECT_EQ(e["results"][0]["event"], "disappeared");
    EXPECT_EQ(e["results"][0]["terminal"], listed["results"][0]);
    EXPECT_TRUE(isSeenTime(e["results"][0]["seen"]));
    stopAndCheck(w, lines);
}

// RS232 ports are asked at start and when udev reports one of them (that
// they are asked at nothing else, cli_watch_test.cpp checks); text lines
// carry the time.
TEST_F(DiscoverWatch, Rs232AtStartAndAtTheirOwnEvents) {
    rs232(4, "Till-4");
    startSerial();
    Child w({kDiscover, "watch"}, work_);
    std::string line;
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
    EXPECT_EQ(line, "watching (Ctrl-C to stop)");
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(20))) << w.err();
    expectTextChange(line, "+ rs232  Till-4  /dev/ttyS4");

    // a second terminal on ttyS9: seen once udev reports that port
    vyn::test::SerialTerminals more({{tb_.masterFd("ttyS9"), {.name = "Till-9"}}});
    umockdev_testbed_uevent(tb_.get(), "/sys/devices/platform/serial8250/tty/ttyS9", "change");
    ASSERT_TRUE(w.readLine(line, std::chrono::seconds(20))) << w.err();
    expectTextChange(line, "+ rs232  Till-9  /dev/ttyS9");
    w.signal(SIGINT);
    EXPECT_EQ(w.wait(std::chrono::seconds(10)), 128 + SIGINT) << w.err();
}

// An IP terminal that stops answering is gone after two rounds without its
// answer, and the event says so; a round in between had no event.
TEST_F(DiscoverWatch, IpGoneAfterTwoSilentRounds) {
    auto ip = ipTerminals({{"198.51.100.24", "Lobby-24", {2, 0, 0, 0, 0, 0x24}}});
    Child w({kDiscover, "watch", "--json", "--interval", "0.1"}, work_);
    std::string lines;
    auto e = nextEvent(w, lines, "ip");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["results"][0]["event"], "appeared");
    ip->stop();
    std::string line;
    nlohmann::json before;  // the IP round before the disappearance
    for (;;) {
        ASSERT_TRUE(w.readLine(line, std::chrono::seconds(10))) << w.err();
        lines += line + "\n";
        auto r = nlohmann::json::parse(line);
        if (r["round"]["transport"] != "ip") continue;
        if (!r["results"].empty()) {
            e = r;
            break;
        }
        before = r;
    }
    ASSERT_EQ(e["results"].size(), 1u);
    EXPECT_EQ(e["results"][0]["event"], "disappeared");
    EXPECT_EQ(e["results"][0]["missedRounds"], 2);
    EXPECT_EQ(e["results"][0]["terminal"]["name"], "Lobby-24");
    // the first silent round: a successful one that said nothing
    ASSERT_FALSE(before.is_null());
    EXPECT_TRUE(before["errors"].empty());
    stopAndCheck(w, lines);
}

}  // namespace

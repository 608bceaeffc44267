// The USB search end to end: udev devices in a umockdev testbed, terminals
// played on their PTYs, the buffer contract, aliases and the activated mark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "frame/log.h"
#include "local/udev_rules.h"
#include "local_support.h"
#include "port_holder.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

using namespace std::chrono_literals;
using namespace vyn::test;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

namespace {

constexpr unsigned kRecord = sizeof(SerialDevice_t);

vyn::test::UsbSerialDevice usbDevice(std::string vendor, std::string product, std::string node,
                                     std::string alias = "") {
    return {std::move(vendor), std::move(product), std::move(node), std::move(alias)};
}

class UsbSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        addAuthorizedVidPid(0x04ab, 0x0c1d);
        addAuthorizedVidPid(0x04ab, 0x0c1e);
        addAuthorizedVidPid(0x04ab, 0x0c1f);
        // Never reached by the USB search (no USB parent), but defined so that
        // nothing of the search could ever fall through to the real ports.
        tb_.addRs232Ports();
        freshLog();
        portSymb.clear();
        removeActivated();
    }
    void TearDown() override { portSymb.clear(); }

    // A USB serial adapter; with a name, a terminal on it answers "ATI\r".
    PtyTerminal &device(const vyn::test::UsbSerialDevice &dev, const std::string &name = "") {
        tb_.addUsbSerial(dev);
        devices_.emplace_back(dev.node, name);
        return play(dev.node, name);
    }

    // A terminal answers one request; a second search needs fresh ones.
    void rearm() {
        terminals_.clear();
        for (const auto &[node, name] : devices_) play(node, name);
    }

    PtyTerminal &play(const std::string &node, const std::string &name) {
        std::vector<TerminalStep> script;
        if (!name.empty())
            script.push_back(TerminalStep::answer("ATI\r", "\r\n" + name + "\r\nOK\r\n"));
        terminals_.push_back(std::make_unique<PtyTerminal>(tb_.masterFd(node), script));
        return *terminals_.back();
    }

    int search(SerialDevice_t *devices, unsigned size) {
        size_ = size;
        count_ = -1;
        return getUSBDevices(devices, &size_, &count_);
    }

    Testbed tb_;  // outlives the terminals, which borrow its masters
    std::vector<std::pair<std::string, std::string>> devices_;  // node, name
    std::vector<std::unique_ptr<PtyTerminal>> terminals_;
    WorkDir dir_;
    unsigned size_ = 0;
    int count_ = -1;
    SerialDevice_t out_[40]{};
};

void expectRecord(const SerialDevice_t &r, const char *port, const char *name, const char *alias,
                  int activated = 0) {
    EXPECT_STREQ(r.Port, port);
    EXPECT_STREQ(r.Name, name);
    EXPECT_STREQ(r.Alias, alias);
    EXPECT_EQ(r.Activated, activated) << name;
}

// Attributes in mixed case compare as the lower-cased key VID_04ab&PID_0c1d.
TEST_F(UsbSearch, AuthorizedDeviceAnswers) {
    PtyTerminal &t = device(usbDevice("04AB", "0c1D", "ttyACM0"), "T1");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(size_, sizeof out_);
    expectRecord(out_[0], "ttyACM0", "T1", "");
    EXPECT_EQ(t.received(), "ATI\r");
    std::vector<std::string> m = logMessages();
    EXPECT_EQ(countMessage(m, "found terminal T1"), 1);
    EXPECT_EQ(countMessage(m, "found 1 terminal"), 1);
}

// Nothing is sent to a device that is not authorized, lacks an identifier, or
// is not on USB at all; the search then finds nothing.
TEST_F(UsbSearch, OnlyAuthorizedDevicesAreAsked) {
    PtyTerminal &other = device(usbDevice("1234", "0c1d", "ttyUSB0"), "X1");
    PtyTerminal &padded = device(usbDevice("04ab", "0c1", "ttyUSB1"), "X2");
    tb_.addFromString(
        "P: /devices/pci0000:00/usb2/2-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=04ab\n\n"
        "P: /devices/pci0000:00/usb2/2-1/2-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
        "P: /devices/pci0000:00/usb2/2-1/2-1:1.0/tty/ttyUSB2\nN: ttyUSB2\nE: SUBSYSTEM=tty\n"
        "E: DEVNAME=/dev/ttyUSB2\nA: dev=166:60\n");
    PtyTerminal noProduct(tb_.masterFd("ttyUSB2"), {TerminalStep::answer("ATI\r", "X3\r\nOK")});
    // Authorized, but its tty has no device node to ask.
    tb_.addFromString(
        "P: /devices/pci0000:00/usb3/3-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=04ab\nA: idProduct=0c1d\n\n"
        "P: /devices/pci0000:00/usb3/3-1/3-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
        "P: /devices/pci0000:00/usb3/3-1/3-1:1.0/tty/ttyACM9\nE: SUBSYSTEM=tty\n");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(countMessage(logMessages(), "found 0 terminal"), 1);
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(padded.received(), "");
    EXPECT_EQ(noProduct.received(), "");
    for (int i = 0; i < 32; ++i) {
        PtyTerminal probe(tb_.masterFd("ttyS" + std::to_string(i)), {});
        probe.stop();
        EXPECT_EQ(probe.received(), "") << i;
    }
}

// Ttys that share a sysfs directory share their USB device: both ports of a
// two-port interface are asked, with the identifiers of that device, while a
// tty of the same vendor on another interface of a pair that is not
// authorized stays silent.
TEST_F(UsbSearch, TtysOfOneInterfaceShareTheirUsbDevice) {
    tb_.addFromString(
        "P: /devices/pci0000:00/usb4/4-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=04AB\nA: idProduct=0c1e\n\n"
        "P: /devices/pci0000:00/usb4/4-1/4-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
        "P: /devices/pci0000:00/usb4/4-1/4-1:1.0/tty/ttyACM4\nN: ttyACM4\nE: SUBSYSTEM=tty\n"
        "E: DEVNAME=/dev/ttyACM4\nA: dev=166:40\n\n"
        "P: /devices/pci0000:00/usb4/4-1/4-1:1.0/tty/ttyACM5\nN: ttyACM5\nE: SUBSYSTEM=tty\n"
        "E: DEVNAME=/dev/ttyACM5\nA: dev=166:41\n");
    PtyTerminal &first = play("ttyACM4", "P1");
    PtyTerminal &second = play("ttyACM5", "P2");
    PtyTerminal &other = device(usbDevice("04ab", "0c2e", "ttyACM6"), "X1");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 2);
    expectRecord(out_[0], "ttyACM4", "P1", "");
    expectRecord(out_[1], "ttyACM5", "P2", "");
    EXPECT_EQ(first.received(), "ATI\r");
    EXPECT_EQ(second.received(), "ATI\r");
    EXPECT_EQ(other.received(), "");
}

TEST_F(UsbSearch, NullSizeOrCountIsRefused) {
    PtyTerminal &t = device(usbDevice("04ab", "0c1d", "ttyACM0"), "T1");
    int count = -1;
    unsigned size = sizeof out_;
    EXPECT_EQ(getUSBDevices(out_, nullptr, &count), 0);
    EXPECT_EQ(getUSBDevices(out_, &size, nullptr), 0);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(t.received(), "");
}

// An authorized device another program holds, beside a free one: the held
// terminal (which would answer) receives no byte and the free one is found; a
// lock file that names an ended process, or this one, holds nothing.
class UsbHeldPort : public UsbSearch, public ::testing::WithParamInterface<PortState> {};

TEST_P(UsbHeldPort, GetsNoByte) {
    PtyTerminal &held = device(usbDevice("04ab", "0c1d", "ttyACM0"), "T1");
    PtyTerminal &free = device(usbDevice("04ab", "0c1e", "ttyACM1"), "T2");
    const vyn::test::PortHeld hold = vyn::test::holdPort(GetParam(), "ttyACM0");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    if (hold.what.empty()) {
        ASSERT_EQ(count_, 2);
        expectRecord(out_[0], "ttyACM0", "T1", "");
        expectRecord(out_[1], "ttyACM1", "T2", "");
        EXPECT_EQ(held.received(), "ATI\r");
    } else {
        ASSERT_EQ(count_, 1);
        expectRecord(out_[0], "ttyACM1", "T2", "");
        EXPECT_EQ(held.received(), "");
        EXPECT_EQ(countMessage(logMessages(),
                               "ERROR: (getCompanionName /dev/ttyACM0): port held by " + hold.what),
                  1);
    }
    EXPECT_EQ(free.received(), "ATI\r");
}

INSTANTIATE_TEST_SUITE_P(Holders, UsbHeldPort,
                         ::testing::Values(PortState::LockFile, PortState::BinaryLockFile,
                                           PortState::Flock, PortState::Exclusive,
                                           PortState::StaleLockFile, PortState::OwnLockFile),
                         [](const auto &info) { return vyn::test::toString(info.param); });

// A terminal whose name would not read back is not activated: the one
// activated before stays marked, the refused one is found unmarked.
TEST_F(UsbSearch, RefusedNameLeavesThePreviousTerminalMarked) {
    writeActivated("Interface=/dev/ttyACM1;Name=T0;Type=0;\n");
    device(usbDevice("04ab", "0c1d", "ttyACM0"), "Till;1");
    device(usbDevice("04ab", "0c1e", "ttyACM1"), "T0");
    EXPECT_EQ(activateUSBDevice("ttyACM0"), 0);
    rearm();
    EXPECT_EQ(activateRS232Device("/dev/ttyACM0"), 0);
    rearm();
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 2);
    expectRecord(out_[0], "ttyACM0", "Till;1", "", 0);
    expectRecord(out_[1], "ttyACM1", "T0", "", 1);
}

// One of three authorized devices does not answer, first, second or last in
// the udev order: the other two are reported in that order. Every search
// frees udev's objects while its queries still run (after the first has
// ended), so the records that follow are built without udev.
class UsbSearchSilentOne : public UsbSearch, public ::testing::WithParamInterface<int> {};

TEST_P(UsbSearchSilentOne, IsLeftOutAndTheOthersKeepTheirOrder) {
    const int silentAt = GetParam();
    const char *const products[] = {"0c1d", "0c1e", "0c1f"};
    std::vector<PtyTerminal *> terminals;
    std::vector<std::pair<std::string, std::string>> answering;  // node, name
    for (int i = 0; i < 3; ++i) {
        const std::string node = "ttyACM" + std::to_string(i);
        const std::string name = i == silentAt ? "" : "T" + std::to_string(i + 1);
        terminals.push_back(&device(usbDevice("04ab", products[i], node), name));
        if (!name.empty()) answering.emplace_back(node, name);
    }
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 2);
    for (int k = 0; k < 2; ++k)
        expectRecord(out_[k], answering[k].first.c_str(), answering[k].second.c_str(), "");
    for (PtyTerminal *t : terminals) EXPECT_EQ(t->received(), "ATI\r");
}

INSTANTIATE_TEST_SUITE_P(Position, UsbSearchSilentOne, ::testing::Values(0, 1, 2));

// Null array: the room is reported, the alias step does not run; an array of
// that size then receives the same records.
TEST_F(UsbSearch, NullArrayReportsRoomThenSameRecords) {
    device(usbDevice("04ab", "0c1d", "ttyACM0"), "T1");
    device(usbDevice("04ab", "0c1e", "ttyACM1"), "T2");
    portSymb["0c1d"] = "untouched";
    dir_.writeProperties("udevRuleFile=none.rules\n");
    ASSERT_EQ(search(nullptr, 0), 2);
    EXPECT_EQ(size_, 2 * kRecord);
    EXPECT_EQ(count_, 2);
    std::vector<std::string> m = logMessages();
    EXPECT_EQ(countMessage(m, "ERROR_NOT_ENOUGH_MEMORY"), 1);
    EXPECT_EQ(countMessage(m, "--- parseUdevRule: properties file finded ---"), 0);
    EXPECT_EQ(portSymb, (std::map<std::string, std::string>{{"0c1d", "untouched"}}));

    rearm();
    std::vector<SerialDevice_t> exact(2);
    ASSERT_EQ(search(exact.data(), 2 * kRecord), 1);
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(size_, 2 * kRecord);
    expectRecord(exact[0], "ttyACM0", "T1", "");
    expectRecord(exact[1], "ttyACM1", "T2", "");
    EXPECT_TRUE(portSymb.empty());  // emptied after a search that returned 1
}

TEST_F(UsbSearch, OneByteShortWritesNothing) {
    device(usbDevice("04ab", "0c1d", "ttyACM0"), "T1");
    std::memset(out_, 0xA5, sizeof out_);
    SerialDevice_t before[40];
    std::memcpy(before, out_, sizeof out_);
    ASSERT_EQ(search(out_, kRecord - 1), 2);
    EXPECT_EQ(size_, kRecord);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(std::memcmp(before, out_, sizeof out_), 0);
}

TEST_F(UsbSearch, PortNameOfSixteenCharactersIsRejected) {
    PtyTerminal &fits = device(usbDevice("04ab", "0c1d", "ttyACM012345678"), "T15");   // 15
    PtyTerminal &over = device(usbDevice("04ab", "0c1e", "ttyACM0123456789"), "T16");  // 16
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 1);
    expectRecord(out_[0], "ttyACM012345678", "T15", "");
    EXPECT_EQ(fits.received(), "ATI\r");
    EXPECT_EQ(over.received(), "");
    EXPECT_EQ(countMessage(logMessages(), "Error size name so long : ttyACM0123456789"), 1);
}

// An alias is reported only when its node opens; one that does not fit Alias
// is not reported at all. A result of 2 keeps the aliases read, 1 empties them.
TEST_F(UsbSearch, AliasesFromRulesWhenTheirNodeOpens) {
    device(usbDevice("04ab", "0c1d", "ttyACM0", "posterm"), "T1");
    device(usbDevice("04ab", "0c1e", "ttyACM1"), "T2");
    device(usbDevice("04ab", "0c1f", "ttyACM2", "posterm_01234567"), "T3");  // 15 + 1 characters
    // "ghost" is in no testbed, so its check falls through to the real /dev:
    // it must be a name that no machine has there (never a tty name).
    writeRules(dir_, "99-pos.rules",
               "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0c1d\", SYMLINK+=\"posterm\"\n"
               "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0c1e\", SYMLINK+=\"ghost\"\n"
               "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0c1f\", SYMLINK+=\"posterm_01234567\"\n");
    const std::map<std::string, std::string> rules{
        {"0c1d", "posterm"}, {"0c1e", "ghost"}, {"0c1f", "posterm_01234567"}};

    ASSERT_EQ(search(out_, 0), 2);
    EXPECT_EQ(count_, 3);
    EXPECT_EQ(portSymb, rules);

    rearm();
    freshLog();
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 3);
    expectRecord(out_[0], "ttyACM0", "T1", "posterm");
    expectRecord(out_[1], "ttyACM1", "T2", "");
    expectRecord(out_[2], "ttyACM2", "T3", "");
    EXPECT_EQ(countMessage(logMessages(), "Error size alias so long : posterm_01234567"), 1);
    EXPECT_TRUE(portSymb.empty());
}

// A rule written with the product in capitals never matches the lower-cased
// identifier.
TEST_F(UsbSearch, ProductInCapitalsInTheRuleGivesNoAlias) {
    device(usbDevice("04ab", "0C1D", "ttyACM0", "posterm"), "T1");
    writeRules(dir_, "99-pos.rules", "ATTRS{idProduct}==\"0C1D\", SYMLINK+=\"posterm\"\n");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 1);
    expectRecord(out_[0], "ttyACM0", "T1", "");
}

// Only the first record with the activated name is marked; the stored type is
// not consulted.
TEST_F(UsbSearch, ActivatedMarkOnFirstEqualName) {
    device(usbDevice("04ab", "0c1d", "ttyACM0"), "T0");
    device(usbDevice("04ab", "0c1e", "ttyACM1"), "T1");
    device(usbDevice("04ab", "0c1f", "ttyACM2"), "T1");
    writeActivated("AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 3);
    expectRecord(out_[0], "ttyACM0", "T0", "", 0);
    expectRecord(out_[1], "ttyACM1", "T1", "", 1);
    expectRecord(out_[2], "ttyACM2", "T1", "", 0);
}

// A name longer than the record holds is cut so that it stays NUL-terminated.
TEST_F(UsbSearch, LongNameIsCutAt247) {
    const std::string longName(250, 'N');
    device(usbDevice("04ab", "0c1d", "ttyACM0"), longName);
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(std::string(out_[0].Name), longName.substr(0, 247));
}

// More answering terminals than the 32-record working array: every one is
// asked, the first 32 are reported, the rest are logged and dropped.
TEST_F(UsbSearch, MoreThan32AnsweringKeepsTheFirst32) {
    for (int i = 0; i < 33; ++i)
        device(usbDevice("04ab", "0c1d", "ttyACM" + std::to_string(i)), "T" + std::to_string(i));
    ASSERT_EQ(search(nullptr, 0), 2);
    EXPECT_EQ(count_, 32);
    EXPECT_EQ(size_, 32 * kRecord);
    for (auto &t : terminals_) EXPECT_EQ(t->received(), "ATI\r");
    std::vector<std::string> m = logMessages();
    int dropped = 0;
    for (const std::string &line : m)
        dropped += line.rfind("Error too many terminals, ttyACM", 0) == 0;
    EXPECT_EQ(dropped, 1);
}

}  // namespace

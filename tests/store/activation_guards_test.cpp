// What an activation must not do, end to end in the sandbox: write to a port
// another program holds, replace a file its user made read-only, report done
// for a value that does not read back; and the port forms it accepts.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../serial/log_capture.h"
#include "VynUtilities.h"
#include "port_holder.h"
#include "store/store.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

namespace {

using namespace std::chrono_literals;
using vyn::test::PortState;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;

const char kPrevious[] = "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T0;Type=3;UseSsl=1;\n";

std::string answer(const std::string &name) { return "\r\n" + name + "\r\nOK\r\n"; }

IPDevice_t ipRecord(const std::string &ip, const std::string &mac, const std::string &name) {
    IPDevice_t d{};
    std::memcpy(d.AddrIP, ip.data(), std::min(ip.size(), sizeof d.AddrIP - 1));
    std::memcpy(d.AddrMAC, mac.data(), std::min(mac.size(), sizeof d.AddrMAC - 1));
    std::memcpy(d.Name, name.data(), std::min(name.size(), sizeof d.Name - 1));
    return d;
}

// A USB adapter ttyACM0 and ttyACM1, the 32 RS232 ports, and the file holding
// a previously activated terminal T0.
class Guards : public ::testing::Test {
  protected:
    void SetUp() override {
        auto h = vyn::store::realUserHome();
        ASSERT_TRUE(h);
        dir = *h + "/.QuenduroMarquetile";
        file = dir + "/MarquetileLinux.txt";
        ::mkdir(dir.c_str(), 0777);
        ::chmod(file.c_str(), 0644);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << kPrevious;
        testbed.addUsbSerial({"04ab", "0c1d", "ttyACM0"});
        testbed.addUsbSerial({"04ab", "0c1e", "ttyACM1"});
        testbed.addRs232Ports();
    }
    std::string contents() const {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The stored terminal as getActivatedDevice gives it.
    std::pair<std::string, int> activated() const {
        char name[248] = {};
        int type = -1;
        EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 1);
        return {name, type};
    }
    std::unique_ptr<PtyTerminal> terminal(const std::string &node, const std::string &name) {
        return std::make_unique<PtyTerminal>(
            testbed.masterFd(node),
            std::vector<TerminalStep>{TerminalStep::answer("ATI\r", answer(name))});
    }

    std::string dir, file;
    vyn::test::LogCapture log;
    vyn::test::Testbed testbed;
};

struct SerialKind {
    const char *label;
    int (*activate)(const char *);
    const char *held;  // node of the held port
    const char *free;  // node of a free one beside it
    int type;
};

const SerialKind kUsb{"Usb", activateUSBDevice, "ttyACM0", "ttyACM1", 0};
const SerialKind kRs232{"Rs232", activateRS232Device, "ttyS1", "ttyS2", 2};

// ---- a port another program holds ----------------------------------------------

struct HeldCase {
    SerialKind kind;
    PortState state;
};

class HeldPort : public Guards, public ::testing::WithParamInterface<HeldCase> {};

// The held terminal (which would answer) receives no byte, the file stays;
// the free one beside it is activated. A lock file of an ended process, or
// of this one, holds nothing.
TEST_P(HeldPort, ReceivesNoByte) {
    const HeldCase &c = GetParam();
    auto held = terminal(c.kind.held, "TH");
    auto free = terminal(c.kind.free, "TF");
    const vyn::test::PortHeld hold = vyn::test::holdPort(c.state, c.kind.held);
    const int code = c.kind.activate(c.kind.held);
    if (hold.what.empty()) {
        EXPECT_EQ(code, VYN_OK);
        EXPECT_EQ(activated(), std::make_pair(std::string("TH"), c.kind.type));
        EXPECT_EQ(held->received(), "ATI\r");
        return;
    }
    EXPECT_EQ(code, VYN_ERR_OPEN_PORT);
    EXPECT_EQ(held->received(), "");
    EXPECT_EQ(contents(), kPrevious);
    EXPECT_EQ(log.entries().back(), std::string("ERROR: (getCompanionName /dev/") + c.kind.held +
                                        "): port held by " + hold.what);
    EXPECT_EQ(c.kind.activate(c.kind.free), VYN_OK);
    EXPECT_EQ(activated(), std::make_pair(std::string("TF"), c.kind.type));
    EXPECT_EQ(held->received(), "");
}

std::vector<HeldCase> heldCases() {
    std::vector<HeldCase> cases;
    for (const SerialKind &kind : {kUsb, kRs232})
        for (PortState state :
             {PortState::LockFile, PortState::BinaryLockFile, PortState::Flock,
              PortState::Exclusive, PortState::StaleLockFile, PortState::OwnLockFile})
            cases.push_back({kind, state});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldPort, ::testing::ValuesIn(heldCases()), [](const auto &info) {
    return std::string(info.param.kind.label) + vyn::test::toString(info.param.state);
});

// ---- a file its user made read-only ---------------------------------------------

// The namespace's root may write any file (CAP_DAC_OVERRIDE), as the real
// root may. A child that gives the capability up meets the file as an
// ordinary user does: the rename that replaces the file needs only the
// folder's permission, so without the check it would still replace it.
int withoutOverride(int (*activate)()) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(100);
        data[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(101);
        ::_exit(activate());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int activateIpT9() {
    const IPDevice_t d = ipRecord("10.0.0.9", "00:11:22:33:44:99", "T9");
    return activateIPDevice(&d);
}
int activateUsbAcm0() { return activateUSBDevice("ttyACM0"); }

TEST_F(Guards, ReadOnlyFileGives6WithoutTheOverrideCapability) {
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    auto t = terminal("ttyACM0", "T2");
    EXPECT_EQ(withoutOverride(activateIpT9), VYN_ERR_WRITE_FILE);
    EXPECT_EQ(withoutOverride(activateUsbAcm0), VYN_ERR_WRITE_FILE);
    EXPECT_EQ(contents(), kPrevious);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // the terminal was asked (the file comes after the exchange)
    EXPECT_EQ(t->received(), "ATI\r");

    // a writable file is still replaced by the same caller
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(withoutOverride(activateIpT9), VYN_OK);
    EXPECT_EQ(activated(), std::make_pair(std::string("T9"), 3));
}

TEST_F(Guards, ReadOnlyFileIsReplacedByACallerThatMayOverride) {
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(activateIpT9(), VYN_OK);
    EXPECT_EQ(activated(), std::make_pair(std::string("T9"), 3));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// ---- values that do not read back -----------------------------------------------

struct ValueCase {
    const char *label;
    IPDevice_t record;
    std::string key;  // the field refused; empty when the record is stored
};

void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.label; }

class IpValue : public Guards, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(IpValue, IsRefusedOrReadsBack) {
    const ValueCase &c = GetParam();
    const int code = activateIPDevice(&c.record);
    if (c.key.empty()) {
        EXPECT_EQ(code, VYN_OK);
        EXPECT_EQ(activated(), std::make_pair(std::string(c.record.Name), 3));
        return;
    }
    EXPECT_EQ(code, VYN_ERR_GENERIC);
    EXPECT_EQ(contents(), kPrevious);
    const std::string value = c.key == "AddrIP"    ? c.record.AddrIP
                              : c.key == "AddrMAC" ? c.record.AddrMAC
                                                   : c.record.Name;
    std::string shown;  // as the log escapes it
    for (char ch : value) shown += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : std::string(1, ch);
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"Error to write in file MarquetileLinux, " + c.key +
                                       " holds ';' or a line break: " + shown});
    EXPECT_EQ(activated(), std::make_pair(std::string("T0"), 3));
}

INSTANTIATE_TEST_SUITE_P(
    Records, IpValue,
    ::testing::Values(
        ValueCase{"SemicolonInName", ipRecord("10.0.0.7", "00:11:22:33:44:77", "Till;1"), "Name"},
        ValueCase{"SemicolonAtTheEnd", ipRecord("10.0.0.7", "00:11:22:33:44:77", "Till;"), "Name"},
        ValueCase{"LineFeedInName", ipRecord("10.0.0.7", "00:11:22:33:44:77", "Till\n1"), "Name"},
        ValueCase{"CarriageReturnInName", ipRecord("10.0.0.7", "00:11:22:33:44:77", "Till\r"),
                  "Name"},
        ValueCase{"SemicolonInAddress", ipRecord("10.0.0.7;", "00:11:22:33:44:77", "Till"),
                  "AddrIP"},
        ValueCase{"LineFeedInMac", ipRecord("10.0.0.7", "00:11\n", "Till"), "AddrMAC"},
        ValueCase{"EqualsReadsBack", ipRecord("10.0.0.7", "a=b", "Till=1"), ""},
        ValueCase{"OtherBytesReadBack", ipRecord("10.0.0.7", "x", "T \t\x01\xc3\xa9"), ""}),
    [](const auto &info) { return std::string(info.param.label); });

struct NameCase {
    const char *label;
    SerialKind kind;
    std::string name;
    bool stored;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class SerialName : public Guards, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SerialName, IsRefusedOrReadsBack) {
    const NameCase &c = GetParam();
    auto t = terminal(c.kind.free, c.name);
    const int code = c.kind.activate(c.kind.free);
    EXPECT_EQ(t->received(), "ATI\r");
    if (c.stored) {
        EXPECT_EQ(code, VYN_OK);
        EXPECT_EQ(activated(), std::make_pair(c.name, c.kind.type));
        return;
    }
    EXPECT_EQ(code, VYN_ERR_GENERIC);
    EXPECT_EQ(contents(), kPrevious);
    EXPECT_EQ(log.entries().back(),
              "Error to write in file MarquetileLinux, Name holds ';' or a line break: " + c.name);
    EXPECT_EQ(activated(), std::make_pair(std::string("T0"), 3));
}

INSTANTIATE_TEST_SUITE_P(Names, SerialName,
                         ::testing::Values(NameCase{"UsbSemicolon", kUsb, "Till;1", false},
                                           NameCase{"Rs232Semicolon", kRs232, "Till;1", false},
                                           NameCase{"Rs232OnlySemicolons", kRs232, ";;", false},
                                           NameCase{"UsbEquals", kUsb, "Till=1", true},
                                           NameCase{"Rs232Equals", kRs232, "=Till", true}),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- the ports an activation takes ----------------------------------------------

// The RS232 search's Port ("/dev/ttyS3") is the port's full path: stored with
// "/dev/" once, as the bare name is.
TEST_F(Guards, FullPathOfThePortIsTheBareName) {
    auto s3 = terminal("ttyS3", "T3");
    EXPECT_EQ(activateRS232Device("/dev/ttyS3"), VYN_OK);
    EXPECT_EQ(contents(), "Interface=/dev/ttyS3;Name=T3;Type=2;\n");
    auto acm = terminal("ttyACM1", "T4");
    EXPECT_EQ(activateUSBDevice("/dev/ttyACM1"), VYN_OK);
    EXPECT_EQ(contents(), "Interface=/dev/ttyACM1;Name=T4;Type=0;\n");
}

// Refused before any exchange; the file stays.
TEST_F(Guards, PortsThatLeaveDevOrDoNotReadBack) {
    auto s3 = terminal("ttyS3", "T3");
    struct Refused {
        const char *port;
        int code;
        std::string line;
    } refused[] = {
        {"/etc/passwd", 9, "Error port leaves /dev : /etc/passwd"},
        {"../dev/ttyS3", 9, "Error port leaves /dev : ../dev/ttyS3"},
        {"/dev/../dev/ttyS3", 9, "Error port leaves /dev : /dev/../dev/ttyS3"},
        {"pts/../ttyS3", 9, "Error port leaves /dev : pts/../ttyS3"},
        {"/dev//ttyS3", 9, "Error port leaves /dev : /dev//ttyS3"},
        {"ttyS3;x", 0,
         "Error to write in file MarquetileLinux, Interface holds ';' or a line break: "
         "/dev/ttyS3;x"},
    };
    for (const Refused &r : refused) {
        EXPECT_EQ(activateRS232Device(r.port), r.code) << r.port;
        EXPECT_EQ(activateUSBDevice(r.port), r.code) << r.port;
        EXPECT_EQ(log.entries().back(), r.line);
    }
    EXPECT_EQ(contents(), kPrevious);
    EXPECT_EQ(s3->received(), "");
}

}  // namespace

// Fault injection around the serial side: the start of a background query at
// every allocation and at thread creation, the query thread's own copy of the
// name, the searches with threads or memory refused, and ports that cannot be
// opened. Every RS232 port /dev/ttyS0..31 is defined in the testbed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "fault.h"
#include "hardening_support.h"
#include "serial/background.h"
#include "serial/companion.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

namespace {

using vyn::test::activatedFile;
using vyn::test::Armed;
using vyn::test::Call;
using vyn::test::descriptorsAddedSince;
using vyn::test::descriptorSet;
using vyn::test::liveBlocks;
using vyn::test::logText;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;
using vyn::test::unjoinedThreads;

constexpr long kEnough = 100000;

class SerialFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        tb_.addRs232Ports();
        addAuthorizedVidPid(0x04ab, 0x7e57);
        tb_.addUsbSerial({"04ab", "7e57", "ttyACM0", "posterm"});
    }
    void TearDown() override { vyn::test::disarmAll(); }

    // A terminal on a node that answers "ATI\r" with name, again and again.
    void answerOn(const std::string &node, const std::string &name) {
        std::vector<TerminalStep> script(
            500, TerminalStep::answer("ATI\r", "\r\n" + name + "\r\nOK\r\n"));
        vyn::test::TerminalOptions options;
        options.expectTimeout = std::chrono::seconds(60);
        terminals_.push_back(
            std::make_unique<PtyTerminal>(tb_.masterFd(node), std::move(script), options));
    }
    // Terminals on the given RS232 ports (answering "T<port>"), silent PTYs elsewhere.
    void answerOn(std::vector<int> ports) {
        for (int port : ports) answerOn("ttyS" + std::to_string(port), "T" + std::to_string(port));
    }

    Testbed tb_;
    std::vector<std::unique_ptr<PtyTerminal>> terminals_;
};

TEST_F(SerialFaults, QueryStartFailureGivesNullHandleAndFreesEverything) {
    const std::size_t blocks = liveBlocks();
    // Every allocation of the start in turn, then the thread.
    bool started = false;
    for (long k = 0; k < kEnough && !started; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
        vyn::serial::CompNameHandler_t *h = reinterpret_cast<vyn::serial::CompNameHandler_t *>(1);
        {
            Armed fail(Call::Malloc, k);
            vyn::serial::startGetCompanionName(&h, "/dev/vyn-no-such-node");
            started = !vyn::test::fired(Call::Malloc);
        }
        if (!started) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(liveBlocks(), blocks);
            continue;
        }
        ASSERT_NE(h, nullptr);
        std::string name = "x";
        EXPECT_EQ(vyn::serial::stopGetCompanionName(h, name), 9);
        EXPECT_EQ(name, "");
        vyn::serial::releaseGetCompanionName(&h);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_TRUE(started);
    {
        Armed fail(Call::Thread, 0);
        vyn::serial::CompNameHandler_t *h = reinterpret_cast<vyn::serial::CompNameHandler_t *>(1);
        vyn::serial::startGetCompanionName(&h, "/dev/ttyS1");
        EXPECT_TRUE(vyn::test::fired(Call::Thread));
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(liveBlocks(), blocks);
    EXPECT_EQ(unjoinedThreads(), 0);
}

TEST_F(SerialFaults, QueryThreadWithoutMemoryForTheNameGivesItsCodeAndAnEmptyName) {
    answerOn({3});
    const std::size_t blocks = liveBlocks();
    vyn::serial::CompNameHandler_t *h = nullptr;
    vyn::test::failOnQueryThreads(true);
    vyn::serial::startGetCompanionName(&h, "/dev/ttyS3");
    ASSERT_NE(h, nullptr);
    std::string name = "before";
    const int code = vyn::serial::stopGetCompanionName(h, name);
    vyn::test::failOnQueryThreads(false);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(name, "");
    EXPECT_EQ(h->name, nullptr);
    vyn::serial::releaseGetCompanionName(&h);
    EXPECT_EQ(liveBlocks(), blocks);
}

TEST_F(SerialFaults, Rs232SearchLeavesOutThePortsWhoseThreadCannotStart) {
    answerOn({3, 5});
    const vyn::test::Descriptors fds = descriptorSet();
    SerialDevice_t out[32]{};
    unsigned size = sizeof out;
    int count = -1;
    {
        Armed fail(Call::Thread, 3);  // the query of /dev/ttyS3
        EXPECT_EQ(getRS232Devices(out, &size, &count), VYN_OK);
    }
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(out[0].Port, "/dev/ttyS5");
    EXPECT_STREQ(out[0].Name, "T5");

    vyn::test::failAll(Call::Thread);
    count = -1;
    EXPECT_EQ(getRS232Devices(out, &size, &count), VYN_OK);
    EXPECT_EQ(count, 0);
    vyn::test::disarm(Call::Thread);
    ASSERT_EQ(descriptorsAddedSince(fds), "");
    EXPECT_EQ(unjoinedThreads(), 0);
}

TEST_F(SerialFaults, UsbSearchLeavesOutTheDeviceWhoseThreadCannotStart) {
    answerOn("ttyACM0", "U1");
    const vyn::test::Descriptors fds = descriptorSet();
    SerialDevice_t out[32]{};
    unsigned size = sizeof out;
    int count = -1;
    vyn::test::failAll(Call::Thread);
    EXPECT_EQ(getUSBDevices(out, &size, &count), VYN_OK);
    vyn::test::disarm(Call::Thread);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(descriptorsAddedSince(fds), "");
}

// Memory refused at every allocation of a search in turn on the searching
// thread, C++ (the containers, the texts) and C (the handles, their path
// copies, the identifier texts attached to a USB query): 8 with nothing
// written, or 1 without the device whose query could not start (one whose
// identifier copy failed is reported without alias); every started query
// joined and nothing left allocated or open.
TEST_F(SerialFaults, SearchesSurviveEveryRefusedAllocation) {
    answerOn({7});
    answerOn("ttyACM0", "U1");
    // An alias rule for the adapter, read from a private working directory.
    char dir[] = "/tmp/vyn-hardening-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    {
        std::ofstream("vynutilities.properties") << "udevRuleFile=99-vyn-hardening.rules\n";
        std::ofstream("/etc/udev/rules.d/99-vyn-hardening.rules")
            << "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"04ab\", ATTRS{idProduct}==\"7e57\", "
               "SYMLINK+=\"posterm\"\n";
    }
    // A search makes a few hundred C++ allocations and a few dozen C ones:
    // every one up to dense, then every stride-th.
    struct Fault {
        Call call;
        const char *what;
        long dense;
        long stride;
    } faults[] = {{Call::New, "allocation", 40, 7}, {Call::Malloc, "C allocation", 8, 5}};
    struct Search {
        const char *what;
        int (*run)(SerialDevice_t *, unsigned *, int *);
        bool usb;
    } searches[] = {{"getRS232Devices", getRS232Devices, false},
                    {"getUSBDevices", getUSBDevices, true}};
    for (const Fault &f : faults) {
        for (const Search &s : searches) {
            const vyn::test::Descriptors fds = descriptorSet();
            const std::size_t blocks = liveBlocks();
            bool completed = false;
            long k = 0;
            for (; k < kEnough && !completed; k += k < f.dense ? 1 : f.stride) {
                SCOPED_TRACE(std::string(s.what) + ", " + f.what + " " + std::to_string(k) +
                             " failed");
                SerialDevice_t out[32];
                std::memset(out, 0x5a, sizeof out);
                unsigned size = sizeof out;
                int count = -7;
                int result;
                {
                    Armed fail(f.call, k);
                    result = s.run(out, &size, &count);
                    completed = !vyn::test::fired(f.call);
                }
                if (completed) {
                    EXPECT_EQ(result, VYN_OK);
                    EXPECT_EQ(count, 1);
                    if (s.usb && count == 1) {
                        EXPECT_STREQ(out[0].Alias, "posterm");
                    }
                } else if (result == VYN_OK) {
                    // A query that could not be started leaves its device out.
                    EXPECT_GE(count, 0);
                    EXPECT_LE(count, 1);
                    for (int i = 0; i < count; ++i) {
                        EXPECT_NE(std::memchr(out[i].Port, 0, sizeof out[i].Port), nullptr);
                        EXPECT_NE(std::memchr(out[i].Name, 0, sizeof out[i].Name), nullptr);
                        // An alias only when it is the rule's, never a half-made one.
                        EXPECT_TRUE(std::string(out[i].Alias).empty() ||
                                    std::string(out[i].Alias) == "posterm")
                            << out[i].Alias;
                    }
                } else {
                    ASSERT_EQ(result, VYN_ERR_RESOURCES);
                    EXPECT_EQ(size, sizeof out);
                    EXPECT_EQ(count, -7);
                    EXPECT_EQ(static_cast<unsigned char>(out[0].Port[0]), 0x5a);
                }
                ASSERT_EQ(descriptorsAddedSince(fds), "");
                EXPECT_EQ(unjoinedThreads(), 0);
                EXPECT_EQ(liveBlocks(), blocks);
            }
            EXPECT_TRUE(completed) << s.what << ", " << f.what;
            EXPECT_GT(k, 1) << s.what << " made no " << f.what << ": the fault never reached it";
        }
    }
}

TEST_F(SerialFaults, PortThatCannotBeOpenedGives9AndLeavesTheFileAlone) {
    answerOn({3});
    const IPDevice_t before = [] {
        IPDevice_t d{};
        std::strcpy(d.Name, "kept");
        return d;
    }();
    ASSERT_EQ(activateIPDevice(&before), VYN_OK);
    const std::string stored = activatedFile();
    const vyn::test::Descriptors fds = descriptorSet();
    vyn::test::failAll(Call::Open);
    std::string name = "unchanged";
    EXPECT_EQ(vyn::serial::getCompanionName("/dev/ttyS3", name), 9);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(activateRS232Device("ttyS3"), VYN_ERR_OPEN_PORT);
    EXPECT_EQ(activateUSBDevice("ttyACM0"), VYN_ERR_OPEN_PORT);
    vyn::test::disarm(Call::Open);
    EXPECT_EQ(activatedFile(), stored);
    EXPECT_NE(logText().find("ERROR: (getCompanionName /dev/ttyS3): Unable to open port com 24"),
              std::string::npos);
    ASSERT_EQ(descriptorsAddedSince(fds), "");
}

}  // namespace

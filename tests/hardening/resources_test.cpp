// Every exported function called many times in a loop leaves no descriptor
// open and no memory behind: no descriptor may be open afterwards that was not
// open before (compared by number and target), and every block the library took from the C
// allocators (handles, their texts, TLV nodes and data, request datagrams) must
// have been freed. The heap as a whole is not compared: the simulated
// terminals keep everything they receive, and glibc keeps per-thread caches.
// C++ containers are left to LeakSanitizer, which checks the whole run of the
// sanitizer build at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TlvTree.h"
#include "VynUtilities.h"
#include "fault.h"
#include "testkit/ip_terminal.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

namespace {

using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

std::vector<TerminalStep> answering(const std::string &name, int times) {
    return std::vector<TerminalStep>(static_cast<std::size_t>(times),
                                     TerminalStep::answer("ATI\r", "\r\n" + name + "\r\nOK\r\n"));
}

// A terminal waits for its next request for as long as the suite runs.
vyn::test::TerminalOptions patient() {
    vyn::test::TerminalOptions o;
    o.expectTimeout = std::chrono::minutes(5);
    return o;
}

// One testbed for the whole suite: umockdev's preload keeps a small table of
// the descriptors it wraps, which a new testbed per test would fill sooner.
struct Peers {
    static constexpr int kSerialCalls = 12;

    Peers() {
        tb.addRs232Ports();
        addAuthorizedVidPid(0x04ab, 0x7e70);
        tb.addUsbSerial({"04ab", "7e70", "ttyACM0", ""});
        // Each terminal answers every query of the whole suite.
        terminals.push_back(std::make_unique<PtyTerminal>(
            tb.masterFd("ttyS2"), answering("R2", 4 * kSerialCalls), patient()));
        terminals.push_back(std::make_unique<PtyTerminal>(
            tb.masterFd("ttyACM0"), answering("U0", 4 * kSerialCalls), patient()));
        vyn::test::IpSimOptions options;
        vyn::test::IpTerminal t;
        t.name = "I10";
        t.source = "198.51.100.10";
        options.terminals.push_back(t);
        sim = std::make_unique<vyn::test::IpSimulator>(options);
        started = sim->start(&error);
    }

    Testbed tb;
    std::vector<std::unique_ptr<PtyTerminal>> terminals;
    std::unique_ptr<vyn::test::IpSimulator> sim;
    bool started = false;
    std::string error;
};

class Resources : public ::testing::Test {
  protected:
    static constexpr int kSerialCalls = Peers::kSerialCalls;

    static void SetUpTestSuite() { peers_ = new Peers; }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(peers_->started) << peers_->error; }

    // Runs call twice to warm up, then n times more: no descriptor that was
    // not open after the warm-up (the simulated terminals may close one of
    // their own meanwhile), and the library's C-allocator blocks back to their
    // count.
    void loop(const char *what, int n, const std::function<void()> &call) {
        SCOPED_TRACE(what);
        for (int i = 0; i < 2; ++i) call();
        const vyn::test::Descriptors fds = vyn::test::descriptorSet();
        const std::size_t blocks = vyn::test::liveBlocks();
        for (int i = 0; i < n; ++i) call();
        EXPECT_EQ(vyn::test::descriptorsAddedSince(fds), "");
        EXPECT_EQ(vyn::test::liveBlocks(), blocks);
    }

    static Peers *peers_;
};

Peers *Resources::peers_ = nullptr;

TEST_F(Resources, SearchesLeaveNothingBehind) {
    loop("getRS232Devices", kSerialCalls, [] {
        SerialDevice_t out[32];
        unsigned size = sizeof out;
        int count = 0;
        EXPECT_EQ(getRS232Devices(out, &size, &count), VYN_OK);
        EXPECT_EQ(count, 1);
    });
    loop("getUSBDevices", kSerialCalls, [] {
        SerialDevice_t out[32];
        unsigned size = sizeof out;
        int count = 0;
        EXPECT_EQ(getUSBDevices(out, &size, &count), VYN_OK);
        EXPECT_EQ(count, 1);
    });
    loop("getUSBDevices null array", kSerialCalls, [] {
        unsigned size = 0;
        int count = 0;
        EXPECT_EQ(getUSBDevices(nullptr, &size, &count), VYN_ERR_BUFFER_TOO_SMALL);
    });
    loop("getIPDevices", 30, [] {
        IPDevice_t out[4];
        unsigned size = sizeof out;
        int count = 0;
        EXPECT_EQ(getIPDevices(out, &size, &count), VYN_OK);
        EXPECT_EQ(count, 1);
    });
    loop("getIPDevices too small", 30, [] {
        unsigned size = 100;
        int count = 0;
        IPDevice_t one;
        EXPECT_EQ(getIPDevices(&one, &size, &count), VYN_ERR_BUFFER_TOO_SMALL);
    });
}

TEST_F(Resources, ActivationsAndTheReaderLeaveNothingBehind) {
    IPDevice_t device{};
    std::strcpy(device.Name, "I10");
    std::strcpy(device.AddrIP, "198.51.100.10");
    loop("activateIPDevice", 300, [&] { EXPECT_EQ(activateIPDevice(&device), VYN_OK); });
    loop("getActivatedDevice", 300, [] {
        char name[248];
        int type;
        EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), VYN_OK);
    });
    loop("getActivatedDevice small buffer", 300, [] {
        char name[2];
        int type;
        EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), VYN_ERR_BUFFER_TOO_SMALL);
    });
    loop("activateRS232Device", kSerialCalls,
         [] { EXPECT_EQ(activateRS232Device("ttyS2"), VYN_OK); });
    loop("activateUSBDevice", kSerialCalls,
         [] { EXPECT_EQ(activateUSBDevice("ttyACM0"), VYN_OK); });
    loop("activateUSBDevice silent port", 4,
         [] { EXPECT_EQ(activateUSBDevice("ttyS9"), VYN_ERR_NOTHING_RECEIVED); });
    // A port that does not exist is looped in the system faults test, away
    // from umockdev: its preload keeps a descriptor of its own for every open
    // of a node that is missing under /dev.
}

TEST_F(Resources, LogPathAndTlvLeaveNothingBehind) {
    const std::string original = g_fLogPath;
    loop("setVynUtilitiesLogPath", 200, [&] {
        EXPECT_EQ(setVynUtilitiesLogPath("/tmp/vyn-resources.log", 22), 1);
        EXPECT_EQ(setVynUtilitiesLogPath(original.c_str(), static_cast<int>(original.size())), 1);
    });
    EXPECT_NE(g_fLogFile, nullptr);
    loop("TLV round trip", 2000, [] {
        sTLV_TREE_NODE *root = TlvTree_New(1);
        sTLV_TREE_NODE *a = TlvTree_AddChildString(root, 0x11, "name");
        TlvTree_AddChildInteger(a, 0x12, 258, 2);
        TlvTree_AddChild(root, 0x13, "\1\2\3", 3);
        unsigned char buffer[128];
        const int n = TlvTree_Serialize(root, 0, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        sTLV_TREE_NODE *back = nullptr;
        ASSERT_EQ(TlvTree_Unserialize(&back, 0, buffer, static_cast<unsigned>(n)), 0);
        sTLV_TREE_NODE *copy = TlvTree_Copy(back);
        TlvTree_Release(TlvTree_Find(copy, 0x12, 0));
        TlvTree_Release(copy);
        TlvTree_Release(back);
        TlvTree_Release(root);
    });
}

}  // namespace

namespace {

// Last: the unload hook drops the pairs the suite authorized.
TEST_F(Resources, AuthorizedListAndLoadHooksLeaveNothingBehind) {
    loop("addAuthorizedVidPid", 1000, [] { EXPECT_EQ(addAuthorizedVidPid(0x04ab, 0x7e71), 1); });
    loop("my_unload + my_load", 50, [] {
        my_unload();
        EXPECT_EQ(g_fLogFile, nullptr);
        my_load();
        EXPECT_NE(g_fLogFile, nullptr);
    });
}

}  // namespace

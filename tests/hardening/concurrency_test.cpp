// Every search at the same time, for ThreadSanitizer: an RS232 search over 32
// answering terminals (32 query threads), a USB search over four answering
// adapters, and an IP search against four answering terminals, each on a thread of
// its own, while the host's thread reads the activated terminal. Repeated a
// few times; each search must also give its usual result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VynUtilities.h"
#include "replies_in_request.h"
#include "testkit/ip_terminal.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

namespace {

using namespace std::chrono_literals;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

constexpr int kRounds = 3;

std::vector<TerminalStep> answering(const std::string &name) {
    return std::vector<TerminalStep>(kRounds + 2,
                                     TerminalStep::answer("ATI\r", "\r\n" + name + "\r\nOK\r\n"));
}

TEST(Concurrency, AllSearchesAtOnceWithThirtyTwoSerialTerminals) {
    Testbed tb;
    tb.addRs232Ports();
    std::vector<std::unique_ptr<PtyTerminal>> terminals;
    // Every serial terminal answers inside the query's write of its request,
    // so the answer is due within the query's reply window on a busy machine.
    vyn::test::TerminalOptions inWrite;
    inWrite.answerInWrite = true;
    for (int port = 0; port < 32; ++port) {
        terminals.push_back(
            std::make_unique<PtyTerminal>(tb.masterFd("ttyS" + std::to_string(port)),
                                          answering("R" + std::to_string(port)), inWrite));
    }
    for (int i = 0; i < 4; ++i) {
        const std::string node = "ttyACM" + std::to_string(i);
        addAuthorizedVidPid(0x04ab, static_cast<uint16_t>(0x7e60 + i));
        char product[5];
        std::snprintf(product, sizeof product, "%04x", 0x7e60 + i);
        tb.addUsbSerial({"04ab", product, node, ""});
        terminals.push_back(std::make_unique<PtyTerminal>(
            tb.masterFd(node), answering("U" + std::to_string(i)), inWrite));
    }
    // The IP terminals answer inside the search's sendto() of its request, so
    // all four answers are waiting before its slots begin, however long the
    // 32 serial queries keep the machine busy.
    std::vector<vyn::test::IpTerminal> ipTerminals;
    for (int host = 10; host < 14; ++host) {
        vyn::test::IpTerminal t;
        t.name = "I" + std::to_string(host);
        t.source = "198.51.100." + std::to_string(host);
        ipTerminals.push_back(t);
    }
    vyn::test::RepliesInRequest ipAnswers(ipTerminals);
    std::string error;
    ASSERT_TRUE(ipAnswers.start(&error)) << error;
    IPDevice_t activated{};
    std::strcpy(activated.Name, "I11");
    ASSERT_EQ(activateIPDevice(&activated), VYN_OK);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SerialDevice_t rs232[32], usb[32];
        IPDevice_t ip[8];
        unsigned rs232Size = sizeof rs232, usbSize = sizeof usb, ipSize = sizeof ip;
        int rs232Count = -1, usbCount = -1, ipCount = -1;
        int rs232Result = -1, usbResult = -1, ipResult = -1;
        std::thread a([&] { rs232Result = getRS232Devices(rs232, &rs232Size, &rs232Count); });
        std::thread b([&] { usbResult = getUSBDevices(usb, &usbSize, &usbCount); });
        std::thread c([&] { ipResult = getIPDevices(ip, &ipSize, &ipCount); });
        for (int i = 0; i < 20; ++i) {
            char name[248];
            int type;
            EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), VYN_OK);
            std::this_thread::sleep_for(5ms);
        }
        a.join();
        b.join();
        c.join();

        ASSERT_EQ(rs232Result, VYN_OK);
        ASSERT_EQ(rs232Count, 32);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(std::string(rs232[i].Port), "/dev/ttyS" + std::to_string(i));
            EXPECT_EQ(std::string(rs232[i].Name), "R" + std::to_string(i));
        }
        ASSERT_EQ(usbResult, VYN_OK);
        ASSERT_EQ(usbCount, 4);
        std::set<std::string> usbNames;
        for (int i = 0; i < usbCount; ++i) usbNames.insert(usb[i].Name);
        EXPECT_EQ(usbNames, (std::set<std::string>{"U0", "U1", "U2", "U3"}));
        ASSERT_EQ(ipResult, VYN_OK);
        ASSERT_EQ(ipCount, 4);
        int marked = 0;
        for (int i = 0; i < ipCount; ++i) marked += ip[i].Activated;
        EXPECT_EQ(marked, 1);
    }
    EXPECT_EQ(ipAnswers.requestsAnswered(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(ipAnswers.failedSends(), 0u);
}

}  // namespace

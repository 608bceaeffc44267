// getIPDevices on a host whose only IPv4 interface is loopback (NET=none).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "VynUtilities.h"
#include "ip_test_util.h"
#include "testkit/ip_terminal.h"

namespace {

using namespace std::chrono_literals;

TEST(IpSearchLoopbackOnly, WarnsSendsNothingAndListensThroughTheWholeBudget) {
    vyn::test::LogCapture log;
    vyn::test::removeActivatedFile();
    vyn::test::IpTerminal t;
    t.source = "127.0.0.1";
    vyn::test::IpSimOptions o;
    o.terminals = {t};
    vyn::test::IpSimulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    IPDevice_t devices[3];
    // The pattern reveals any write into the caller's records: with count 0, the first byte must
    // still read 0xAB.
    std::memset(devices, 0xAB, sizeof devices);
    unsigned int size = sizeof devices;
    // Starting at -1 makes the later 0 proof that the call stored a count.
    int count = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getIPDevices(devices, &size, &count), 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, sizeof devices);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(devices)[0], 0xAB);
    // Eight slots (capacity 3 + 5) of 10 ms each, and no pause: no request.
    EXPECT_GE(elapsed, 80ms);
    EXPECT_FALSE(sim.waitForRequests(1, 20ms));
    // Comparing the complete list fixes the order of both messages and rules out further ones.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Warning No interface found to broacast msg",
                                  "Unable to read file MarquetileLinux, maybe file don't exists"}));
}

}  // namespace

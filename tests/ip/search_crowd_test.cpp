// getIPDevices on crowded networks, with the reply socket's default receive
// buffer (about 256 such answers; a socket that asks gets at most twice that on
// a stock system): every terminal that answers is found, and the kernel drops none
// of their answers.
//  - Eight networks of 125 terminals each (tests/ip/crowded_network.sh: eight
//    /27s of the documentation ranges); each terminal answers only the request
//    broadcast on its own network. The search takes what is waiting off its
//    socket before it sends the next request, and a terminal answers only
//    after its request, so the socket never holds more than the answers to
//    two requests (250): however late the search's thread runs, nothing is
//    lost. A search that left the answers in the socket until its slots
//    would lose most of the 1000.
//  - 300 terminals on one network (the sandbox's v0 198.51.100.1/24,
//    answering from the 60 addresses 198.51.100.10 to .69 on lo). More than
//    the default buffer holds would be lost to a reader kept from running
//    for the whole burst, which a busy machine can do; the simulator holds an
//    answer back while the reply socket is near full, so the outcome is the
//    search's alone.
// The outcomes are asserted, not the times: a loaded machine only delays the
// answers, and the room leaves slots for late ones.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "ip/ip_search.h"
#include "ip_test_util.h"
#include "testkit/ip_terminal.h"

namespace {

using namespace std::chrono_literals;

struct Network {
    std::string broadcast;  // empty: the only one, every request answered
    std::string firstSource;
    int sources;
    int terminals;
};

// The terminals of each network, named N<network>-<k>, their answers spread
// over 9 ms after each request, within the pause that follows it.
vyn::test::IpSimOptions crowd(const std::vector<Network> &networks) {
    vyn::test::IpSimOptions o;
    o.spread = 9ms;
    for (std::size_t n = 0; n < networks.size(); ++n) {
        const Network &net = networks[n];
        const std::string prefix = net.firstSource.substr(0, net.firstSource.rfind('.') + 1);
        const int first = std::stoi(net.firstSource.substr(prefix.size()));
        for (int k = 0; k < net.terminals; ++k) {
            vyn::test::IpTerminal t;
            t.name = "N" + std::to_string(n) + "-" + std::to_string(k);
            t.source = prefix + std::to_string(first + k % net.sources);
            t.mac = {0x02,
                     0,
                     0,
                     static_cast<unsigned char>(n),
                     static_cast<unsigned char>(k >> 8),
                     static_cast<unsigned char>(k)};
            t.network = net.broadcast;
            o.terminals.push_back(t);
        }
    }
    return o;
}

class CrowdedNetwork : public ::testing::Test {
  protected:
    void TearDown() override { vyn::ip::keepDefaultReceiveBuffer(false); }

    // One search with room for the given records; every terminal must be in
    // it once, with its own address and MAC, and no answer dropped.
    void searchAndCheck(const vyn::test::IpSimOptions &o, std::size_t requests, unsigned room) {
        vyn::test::IpSimulator sim(o);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        vyn::ip::keepDefaultReceiveBuffer(true);
        const long droppedBefore = vyn::test::udpReceiveBufferErrors();
        ASSERT_GE(droppedBefore, 0);

        std::vector<IPDevice_t> devices(room);
        unsigned int size = room * sizeof(IPDevice_t);
        int count = -1;
        ASSERT_EQ(getIPDevices(devices.data(), &size, &count), 1);
        // Every answer has been sent (and so counted, if dropped) before the
        // counter is read again.
        ASSERT_TRUE(sim.waitForAnswered(requests, 60s));
        EXPECT_EQ(sim.requests().size(), requests);
        EXPECT_EQ(sim.repliesSent(), o.terminals.size());  // one answer per terminal
        EXPECT_EQ(vyn::test::udpReceiveBufferErrors(), droppedBefore);

        ASSERT_EQ(count, static_cast<int>(o.terminals.size()));
        std::set<std::string> expected, found;
        for (const vyn::test::IpTerminal &t : o.terminals) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", t.mac[0], t.mac[1],
                          t.mac[2], t.mac[3], t.mac[4], t.mac[5]);
            expected.insert(t.name + " " + t.source + " " + mac);
        }
        for (int i = 0; i < count; ++i) {
            found.insert(std::string(devices[i].Name) + " " + devices[i].AddrIP + " " +
                         devices[i].AddrMAC);
        }
        EXPECT_EQ(found, expected);
    }
};

#ifndef VYN_EIGHT_NETWORKS
TEST_F(CrowdedNetwork, ThreeHundredOnOneNetworkAllFoundNoneDropped) {
    auto o = crowd({{"", "198.51.100.10", 60, 300}});
    o.holdWhileQueuedBytes = 150000;  // about 180 answers; the buffer holds 212992 bytes
    searchAndCheck(o, 1, 2 * 300 + 5);
}
#else
TEST_F(CrowdedNetwork, EightNetworksOf125EachAnswerOnlyTheirOwnRequest) {
    std::vector<Network> networks;
    int n = 0;
    for (const char *range : {"198.51.100.", "203.0.113."}) {
        for (int k = 0; k < 4; ++k, ++n) {
            // /27s: .1 is the host's, .31 (.63, ...) the broadcast; each
            // network's terminals answer from five addresses of their own on lo.
            networks.push_back({range + std::to_string(32 * k + 31),
                                "198.51.100." + std::to_string(200 + 5 * n), 5, 125});
        }
    }
    searchAndCheck(crowd(networks), 8, 1100);
}
#endif

}  // namespace

// getIPDevices with two networks (NET=veth2: v0 198.51.100.1/24 and, listed
// after it, v2 203.0.113.1/24): the requests go out in the reverse of the
// system's interface order, 10 ms apart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "ip_test_util.h"
#include "testkit/ip_terminal.h"

namespace {

using namespace std::chrono_literals;

std::string broadcastText(const std::vector<unsigned char> &request) {
    if (request.size() != 35) return "bad request";
    return std::to_string(request[29]) + "." + std::to_string(request[30]) + "." +
           std::to_string(request[31]) + "." + std::to_string(request[32]);
}

// The broadcast addresses of the non-loopback IPv4 entries, in the system's order.
std::vector<std::string> systemOrder() {
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
            !i->ifa_broadaddr)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr)->sin_addr, text,
                  sizeof text);
        out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

TEST(IpSearchTwoNetworks, LastListedInterfaceFirstThenTheOther10msLater) {
    ASSERT_EQ(systemOrder(), (std::vector<std::string>{"198.51.100.255", "203.0.113.255"}));
    vyn::test::LogCapture log;
    vyn::test::IpSimOptions o;
    o.terminals = {vyn::test::IpTerminal{}};
    vyn::test::IpSimulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    IPDevice_t devices[2] = {};
    unsigned int size = sizeof devices;
    int count = -1;
    EXPECT_EQ(getIPDevices(devices, &size, &count), 1);
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(broadcastText(requests[0].bytes), "203.0.113.255");
    EXPECT_EQ(requests[0].from, "203.0.113.1");
    EXPECT_EQ(broadcastText(requests[1].bytes), "198.51.100.255");
    EXPECT_EQ(requests[1].from, "198.51.100.1");
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 10ms);
    // The terminal answered both requests: one record, from its own address.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(devices[0].AddrIP, "198.51.100.10");
}

}  // namespace

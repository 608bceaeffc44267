// A flood of malformed and oversize datagrams on the reply port while a search
// runs, from ten addresses of the sandbox network, next to two well-behaved
// simulated terminals. The search ends within its slot budget (asserted with a
// generous bound: the budget itself is 10 ms per request plus 10 ms per slot)
// and reports only terminals that really answered, each record well formed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VynUtilities.h"
#include "testkit/bytes.h"
#include "testkit/ip_terminal.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

using vyn::test::put32;

Bytes record(uint32_t tag, const Bytes &data) {
    Bytes b;
    vyn::test::putRecord(b, tag, data.data(), data.size());
    return b;
}

Bytes frame(const Bytes &payload, uint32_t statedLength) {
    Bytes b;
    put32(b, statedLength);
    b.push_back(0x00);
    b.push_back(0x01);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A reply stream naming the terminal, optionally with extra bytes in a
// padding element so the datagram passes 512 bytes.
Bytes replyStream(const std::string &name, std::size_t padding = 0) {
    Bytes s{0x00, 0x01, 0x00, 0x00};
    Bytes r = record(1, {});
    s.insert(s.end(), r.begin(), r.end());
    s.push_back(0x82);
    Bytes n = record(0x11, Bytes(name.begin(), name.end()));
    s.insert(s.end(), n.begin(), n.end());
    Bytes m = record(0x12, {6, 6, 6, 6, 6, 6});
    s.insert(s.end(), m.begin(), m.end());
    if (padding) {
        Bytes p = record(0x77, Bytes(padding, 0xEE));
        s.insert(s.end(), p.begin(), p.end());
    }
    s.push_back(0x83);
    s.push_back(0xFF);
    return s;
}

// Datagrams none of which is a valid reply.
std::vector<Bytes> hostileDatagrams() {
    std::vector<Bytes> out;
    const Bytes evil = replyStream("EVIL");
    const uint32_t n = static_cast<uint32_t>(evil.size());
    out.push_back(frame(evil, n + 1));        // length one more
    out.push_back(frame(evil, n - 1));        // length one less
    out.push_back(frame({}, 0));              // empty frame
    out.push_back(frame(evil, 0xFFFFFFFFu));  // absurd length
    Bytes wrongMarker = frame(evil, n);
    wrongMarker[4] = 0x01;
    wrongMarker[5] = 0x00;
    out.push_back(wrongMarker);
    const Bytes big = replyStream("EVIL-OVERSIZE", 1500);  // true length, cut at 512
    out.push_back(frame(big, static_cast<uint32_t>(big.size())));
    const Bytes huge = replyStream("EVIL-HUGE", 60000);
    out.push_back(frame(huge, static_cast<uint32_t>(huge.size())));
    Bytes truncated(evil.begin(), evil.end() - 2);  // no up, no end marker
    out.push_back(frame(truncated, static_cast<uint32_t>(truncated.size())));
    Bytes lying = evil;  // record length past the end
    lying[4 + 9 + 1 + 5] = 0xF0;
    out.push_back(frame(lying, n));
    Bytes deep{0x00, 0x01, 0x00, 0x00};  // 50 levels, never closed
    for (int i = 0; i < 50; ++i) {
        Bytes r = record(1, {});
        deep.insert(deep.end(), r.begin(), r.end());
        deep.push_back(0x82);
    }
    out.push_back(frame(deep, static_cast<uint32_t>(deep.size())));
    Bytes wrongRoot = evil;  // root tag 2
    wrongRoot[5] = 0x02;
    out.push_back(frame(wrongRoot, n));
    std::mt19937 random(8);
    for (int i = 0; i < 20; ++i) {  // noise, with a plausible header
        Bytes b(4 + random() % 600);
        for (auto &c : b) c = static_cast<unsigned char>(random());
        out.push_back(frame(b, static_cast<uint32_t>(b.size())));
    }
    return out;
}

class Flood {
  public:
    Flood() {
        for (int host = 20; host < 30; ++host) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr =
                htonl(0xC6336400u + static_cast<uint32_t>(host));  // 198.51.100.host
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                fds_.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    std::size_t sent() const { return sent_.load(); }
    bool ready() const { return !fds_.empty(); }

  private:
    void run() {
        const std::vector<Bytes> datagrams = hostileDatagrams();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(65003);
        to.sin_addr.s_addr = htonl(0xC6336401u);  // 198.51.100.1, the searching host
        std::size_t i = 0;
        while (!stop_.load()) {
            const Bytes &d = datagrams[i % datagrams.size()];
            const int fd = fds_[i % fds_.size()];
            if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >=
                0)
                ++sent_;
            if (++i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
};

TEST(HostileNetwork, FloodDuringASearchYieldsOnlyRealTerminalsWithinTheBudget) {
    vyn::test::IpSimOptions options;
    for (int host : {10, 11}) {
        vyn::test::IpTerminal t;
        t.name = "T" + std::to_string(host);
        t.source = "198.51.100." + std::to_string(host);
        options.terminals.push_back(t);
    }
    vyn::test::IpSimulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    Flood flood;
    ASSERT_TRUE(flood.ready());

    int found = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        IPDevice_t devices[8];
        std::memset(devices, 0, sizeof devices);
        unsigned size = sizeof devices;
        int count = -1;
        const auto start = Clock::now();
        const int result = getIPDevices(devices, &size, &count);
        const auto took = Clock::now() - start;
        ASSERT_EQ(result, VYN_OK);
        // One request (v0) and 8 + 5 slots of 10 ms: 140 ms of budget, and
        // room for a loaded machine.
        EXPECT_LT(took, 3000ms);
        ASSERT_GE(count, 0);
        ASSERT_LE(count, 2);
        found += count;
        std::set<std::string> seen;
        for (int i = 0; i < count; ++i) {
            const std::string name = devices[i].Name;
            EXPECT_TRUE(name == "T10" || name == "T11") << name;
            EXPECT_TRUE(seen.insert(name).second) << name;
            EXPECT_EQ(std::string(devices[i].AddrIP), "198.51.100." + name.substr(1));
            EXPECT_EQ(std::strlen(devices[i].AddrMAC), 17u);
        }
    }
    EXPECT_GT(flood.sent(), 100u);
    // The flood may take the slots of real replies (one datagram per slot):
    // how many still got through is reported, not asserted.
    RecordProperty("terminals_found", found);
    std::printf("flood: %zu datagrams sent, %d terminal records over 5 searches\n", flood.sent(),
                found);
}

}  // namespace

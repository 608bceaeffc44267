// The search over a scripted fake of its system calls: the order of the calls,
// the slot budget, every failure path and its log line, the buffer contract.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "ip/ip_search.h"
#include "ip/udp_socket.h"
#include "ip_test_util.h"
#include "testkit/ip_terminal.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t addr(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

std::string text(std::uint32_t a) {
    char out[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = a;
    inet_ntop(AF_INET, &in, out, sizeof out);
    return out;
}

Bytes reply(const std::string &name, Bytes mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}) {
    vyn::test::IpTerminal t;
    t.name = name;
    t.mac = std::move(mac);
    return vyn::test::buildIpReply(t);
}

// A datagram on the reply socket from the moment at (µs of the fake clock;
// 0: there before the first request), or a receive failure.
struct Incoming {
    Bytes bytes;
    std::string from;
    int error = 0;
    long long at = 0;
};

// Records every call as one line; descriptors 3 (request) and 4 (reply). Time
// is a fake clock that moves only by the waits and sleeps of the search, so
// where each datagram is taken (while the requests go out, or in a slot) is
// the script's, not the scheduler's.
class FakeNet : public vyn::ip::NetOps {
  public:
    std::vector<std::string> calls;
    long long now = 0;
    bool listening = false;     // setNonBlocking seen: the slots have begun
    std::size_t slotWaits = 0;  // waits once listening
    std::size_t drained = 0;    // datagrams (and errors) taken while the requests went out
    std::vector<long long> sendTimes;
    std::vector<int> bufferAsked;  // growReceiveBuffer sizes
    std::vector<int> openErrors;   // errno of the n-th openUdp, 0 for success
    int bindError = 0;
    bool listFails = false;
    std::vector<vyn::ip::InterfaceEntry> interfaces;
    std::vector<std::string> failSendTo;  // addresses whose send fails with ENETUNREACH
    std::deque<Incoming> incoming;
    std::size_t received = 0;
    std::size_t throwAtReceive = 0;  // the n-th receive (1-based) throws bad_alloc
    int nextFd = 3;
    int open = 0;

    int openUdp() override {
        const std::size_t n = static_cast<std::size_t>(nextFd - 3);
        if (n < openErrors.size() && openErrors[n] != 0) {
            calls.push_back("socket failed");
            errno = openErrors[n];
            return -1;
        }
        calls.push_back("socket " + std::to_string(nextFd));
        ++open;
        return nextFd++;
    }
    int close(int fd) override {
        calls.push_back("close " + std::to_string(fd));
        --open;
        return 0;
    }
    int bindAnyAddress(int fd, std::uint16_t port) override {
        calls.push_back("bind " + std::to_string(fd) + " " + std::to_string(port));
        if (bindError) {
            errno = bindError;
            return -1;
        }
        return 0;
    }
    int enableBroadcast(int fd) override {
        calls.push_back("broadcast " + std::to_string(fd));
        return 0;
    }
    int setNonBlocking(int fd) override {
        calls.push_back("nonblocking " + std::to_string(fd) + " at " + std::to_string(now));
        listening = true;
        return 0;
    }
    int growReceiveBuffer(int fd, int bytes) override {
        calls.push_back("rcvbuf " + std::to_string(fd) + " " + std::to_string(bytes));
        bufferAsked.push_back(bytes);
        return 0;
    }
    int listInterfaces(std::vector<vyn::ip::InterfaceEntry> &out) override {
        calls.push_back("interfaces");
        if (listFails) {
            errno = ENOMEM;
            return -1;
        }
        out = interfaces;
        return 0;
    }
    ssize_t sendTo(int fd, const void *bytes, std::size_t n, std::uint32_t a,
                   std::uint16_t port) override {
        const auto *b = static_cast<const unsigned char *>(bytes);
        // The datagram names the address it goes to.
        EXPECT_EQ(n, 35u);
        EXPECT_EQ(std::memcmp(b + 29, &a, 4), 0);
        calls.push_back("send " + std::to_string(fd) + " " + text(a) + ":" + std::to_string(port));
        sendTimes.push_back(now);
        for (const auto &f : failSendTo) {
            if (f == text(a)) {
                errno = ENETUNREACH;
                return -1;
            }
        }
        return static_cast<ssize_t>(n);
    }
    void sleepMicroseconds(long us) override {
        calls.push_back("sleep " + std::to_string(us));
        now += us;
    }
    long long nowMicroseconds() override { return now; }
    bool arrived() const { return !incoming.empty() && incoming.front().at <= now; }
    int waitReadable(int fd, long timeoutUs) override {
        calls.push_back("wait " + std::to_string(fd) + " " + std::to_string(timeoutUs));
        if (listening) ++slotWaits;
        if (arrived()) return 1;
        if (!incoming.empty() && incoming.front().at <= now + timeoutUs) {
            now = incoming.front().at;
            return 1;
        }
        now += timeoutUs;
        return 0;
    }
    ssize_t take(void *bytes, std::size_t n, std::uint32_t *source) {
        if (throwAtReceive != 0 && received + 1 == throwAtReceive) throw std::bad_alloc();
        Incoming in = incoming.front();
        incoming.pop_front();
        if (in.error) {
            errno = in.error;
            return -1;
        }
        // The buffer is cleared before every receive.
        const auto *b = static_cast<const unsigned char *>(bytes);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
        const std::size_t got = std::min(n, in.bytes.size());
        std::memcpy(bytes, in.bytes.data(), got);
        *source = addr(in.from.c_str());
        ++received;
        return static_cast<ssize_t>(got);
    }
    ssize_t receiveFrom(int fd, void *bytes, std::size_t n, std::uint32_t *source) override {
        calls.push_back("receive " + std::to_string(fd) + " " + std::to_string(n));
        EXPECT_TRUE(arrived()) << "a blocking receive with nothing waiting";
        return take(bytes, n, source);
    }
    ssize_t receiveWaiting(int fd, void *bytes, std::size_t n, std::uint32_t *source) override {
        calls.push_back("drain " + std::to_string(fd) + " " + std::to_string(n));
        if (!arrived()) {
            errno = EAGAIN;
            return -1;
        }
        ++drained;
        return take(bytes, n, source);
    }

    std::size_t count(const std::string &prefix) const {
        std::size_t n = 0;
        for (const auto &c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

vyn::ip::InterfaceEntry v4(const char *broadcast, unsigned flags = IFF_UP | IFF_BROADCAST) {
    return {true, AF_INET, flags, true, addr(broadcast)};
}

class Search : public ::testing::Test {
  protected:
    void SetUp() override {
        vyn::test::removeActivatedFile();
        std::memset(devices, 0xAB, sizeof devices);
    }
    int run(unsigned int bytes) {
        size = bytes;
        return vyn::ip::searchIpDevices(net, devices, &size, &count);
    }
    vyn::test::LogCapture log;
    FakeNet net;
    IPDevice_t devices[8];
    unsigned int size = 0;
    int count = -1;
};

TEST_F(Search, CallsInOrderAndClosesReplySocketFirst) {
    net.interfaces = {v4("127.255.255.255", IFF_UP | IFF_LOOPBACK), v4("10.0.0.255"),
                      v4("10.1.0.255")};
    net.incoming = {{reply("T1"), "10.0.0.7", 0, 25000}};  // after both pauses
    ASSERT_EQ(run(296), 1);
    // Each pause after a request is a wait on the reply socket that ends when
    // the pause would have.
    std::vector<std::string> expected = {"socket 3",
                                         "socket 4",
                                         "bind 4 65003",
                                         "rcvbuf 4 12288",  // 6 slots' answers
                                         "interfaces",
                                         "broadcast 3",
                                         "send 3 10.1.0.255:65004",
                                         "wait 4 10000",
                                         "send 3 10.0.0.255:65004",
                                         "wait 4 10000",
                                         "nonblocking 4 at 20000",
                                         "wait 4 10000",
                                         "receive 4 512"};
    for (int i = 0; i < 5; ++i) expected.push_back("wait 4 10000");  // capacity 1 + 5 slots
    expected.push_back("close 4");
    expected.push_back("close 3");
    EXPECT_EQ(net.calls, expected);
    EXPECT_EQ(net.sendTimes, (std::vector<long long>{0, 10000}));
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(devices[0].AddrIP, "10.0.0.7");
    EXPECT_STREQ(devices[0].AddrMAC, "00:11:22:33:44:55");
    EXPECT_STREQ(devices[0].Name, "T1");
    EXPECT_EQ(devices[0].Activated, 0);
    EXPECT_EQ(net.open, 0);
}

TEST_F(Search, AnswersDuringThePausesAreQueuedAndTheSlotsTakeThemFirst) {
    net.interfaces = {v4("10.0.0.255"), v4("10.1.0.255")};
    net.incoming = {{reply("A"), "10.0.0.1", 0, 0},
                    {reply("B"), "10.0.0.2", 0, 3000},
                    {reply("C"), "10.0.0.3", 0, 3000},
                    {reply("D"), "10.1.0.4", 0, 12000},
                    {reply("E"), "10.1.0.5", 0, 26000}};
    ASSERT_EQ(run(296 * 8), 1);
    // The requests and their pauses are as they were: 10 ms apart, listening from 20 ms.
    EXPECT_EQ(net.sendTimes, (std::vector<long long>{0, 10000}));
    EXPECT_EQ(net.count("nonblocking 4 at 20000"), 1u);
    EXPECT_EQ(net.count("sleep"), 0u);
    EXPECT_EQ(net.drained, 4u);
    // 13 slots: four take a queued datagram without waiting, nine wait (E in the first).
    EXPECT_EQ(net.slotWaits, 9u);
    EXPECT_EQ(net.count("receive"), 1u);
    ASSERT_EQ(count, 5);
    const char *names[] = {"E", "D", "C", "B", "A"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(devices[i].Name, names[i]);
    EXPECT_STREQ(devices[1].AddrIP, "10.1.0.4");
    EXPECT_EQ(net.open, 0);
}

TEST_F(Search, ReceiveBufferAskedForEveryAnswerASlotCouldTakeUnlessKeptAtTheDefault) {
    struct Case {
        unsigned int records;
        bool keepDefault;
        std::vector<int> asked;
    } cases[] = {{0, false, {5 * 2048}},
                 {8, false, {13 * 2048}},
                 {1024, false, {1029 * 2048}},
                 {1024, true, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + (c.keepDefault ? ", default kept" : ""));
        net = FakeNet{};
        net.interfaces = {v4("10.0.0.255")};
        std::vector<IPDevice_t> array(c.records + 1);
        size = c.records * 296 + 295;
        vyn::ip::SearchTuning tuning;
        tuning.keepDefaultReceiveBuffer = c.keepDefault;
        EXPECT_EQ(vyn::ip::searchIpDevices(net, array.data(), &size, &count, tuning),
                  c.records == 0 ? 2 : 1);
        EXPECT_EQ(net.bufferAsked, c.asked);
        EXPECT_EQ(net.slotWaits, c.records + 5);
    }
}

TEST_F(Search, SlotBudgetIsCapacityPlusFiveWhateverEachSlotBrings) {
    struct Case {
        unsigned int size;
        std::size_t slots;
    } cases[] = {{295, 5}, {296, 6}, {591, 6}, {296 * 8, 13}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        net = FakeNet{};
        net.interfaces = {v4("10.0.0.255")};
        // More datagrams than slots: rejected, duplicate and good ones alike
        // use one, whether it was queued during the pause or waited for.
        for (int i = 0; i < 20; ++i) {
            net.incoming.push_back(
                {i % 3 == 0 ? Bytes{1, 2, 3} : reply("T" + std::to_string(i % 2)),
                 "10.0.0." + std::to_string(10 + i), 0, i * 1000});
        }
        run(c.size);
        EXPECT_EQ(net.received, c.slots);
        EXPECT_GT(net.drained, 0u);
        EXPECT_EQ(net.slotWaits, c.slots - net.drained);
        EXPECT_EQ(net.open, 0);
    }
}

TEST_F(Search, NewestFirstFirstAnswerPerNameWins) {
    net.interfaces = {v4("10.0.0.255")};
    net.incoming = {{reply("T1", {1, 2, 3, 4, 5, 6}), "10.0.0.11", 0},
                    {reply("T2"), "10.0.0.12", 0},
                    {reply("T1", {9, 9, 9, 9, 9, 9}), "10.0.0.13", 0},
                    {reply("t1"), "10.0.0.14", 0},
                    {Bytes(600, 7), "10.0.0.15", 0},
                    {reply("T3"), "10.0.0.16", 0}};
    ASSERT_EQ(run(296 * 8), 1);
    ASSERT_EQ(count, 4);
    const char *names[] = {"T3", "t1", "T2", "T1"};
    const char *ips[] = {"10.0.0.16", "10.0.0.14", "10.0.0.12", "10.0.0.11"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(devices[i].Name, names[i]);
        EXPECT_STREQ(devices[i].AddrIP, ips[i]);
    }
    EXPECT_STREQ(devices[3].AddrMAC, "01:02:03:04:05:06");
    // Nothing past the last record, and the bytes behind each NUL keep theirs.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&devices[4])[0], 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(devices[0].Name[3]), 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(devices[0].AddrIP[10]), 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(devices[0].AddrMAC[18]), 0xAB);
}

TEST_F(Search, TooSmallReportsSizeNeededAndLeavesCountAndArray) {
    struct Case {
        unsigned int size;
        int answering;
        int result;
        unsigned int sizeAfter;
    } cases[] = {{100, 0, 2, 0},   {295, 3, 2, 888}, {296, 2, 2, 592},
                 {592, 2, 1, 592}, {888, 3, 1, 888}, {592, 3, 2, 888}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.answering));
        net = FakeNet{};
        net.interfaces = {v4("10.0.0.255")};
        for (int i = 0; i < c.answering; ++i)
            net.incoming.push_back({reply("T" + std::to_string(i)), "10.0.0.9", 0});
        std::memset(devices, 0xAB, sizeof devices);
        count = -1;
        EXPECT_EQ(run(c.size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(count, c.result == 1 ? c.answering : -1);
        if (c.result == 2) {
            EXPECT_EQ(reinterpret_cast<unsigned char *>(devices)[0], 0xAB);
        }
        EXPECT_EQ(net.open, 0);
    }
}

TEST_F(Search, NullArgumentsAndSizeZeroDoNothing) {
    unsigned int s = 0;
    int n = -1;
    EXPECT_EQ(vyn::ip::searchIpDevices(net, devices, &s, &n), 7);
    s = 296;
    EXPECT_EQ(vyn::ip::searchIpDevices(net, devices, nullptr, &n), 7);
    EXPECT_EQ(vyn::ip::searchIpDevices(net, devices, &s, nullptr), 7);
    EXPECT_TRUE(net.calls.empty());
    EXPECT_EQ(n, -1);
    EXPECT_EQ(s, 296u);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Search, NullArrayHoldsNoRecord) {
    net.interfaces = {v4("10.0.0.255")};
    net.incoming = {{reply("T1"), "10.0.0.9", 0}, {reply("T2"), "10.0.0.8", 0}};
    size = 296 * 8;
    EXPECT_EQ(vyn::ip::searchIpDevices(net, nullptr, &size, &count), 2);
    EXPECT_EQ(size, 592u);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(net.drained, 2u);
    EXPECT_EQ(net.slotWaits, 3u);  // five slots, two of them taken from the queue

    net = FakeNet{};
    size = 296;
    EXPECT_EQ(vyn::ip::searchIpDevices(net, nullptr, &size, &count), 2);
    EXPECT_EQ(size, 0u);
}

TEST_F(Search, SocketFailuresCloseWhatWasOpened) {
    struct Case {
        std::vector<int> openErrors;
        int bindError;
        std::vector<std::string> calls;
        std::string line;
    } cases[] = {
        {{EMFILE}, 0, {"socket failed"}, "Could not create socket : 24"},
        {{0, ENFILE}, 0, {"socket 3", "socket failed", "close 3"}, "Could not create socket : 23"},
        {{},
         EADDRINUSE,
         {"socket 3", "socket 4", "bind 4 65003", "close 4", "close 3"},
         "Bind failed with error code : 98"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        vyn::test::LogCapture fresh;
        net = FakeNet{};
        net.openErrors = c.openErrors;
        net.bindError = c.bindError;
        EXPECT_EQ(run(296), 7);
        EXPECT_EQ(net.calls, c.calls);
        EXPECT_EQ(net.open, 0);
        EXPECT_EQ(fresh.messages(), std::vector<std::string>{c.line});
        EXPECT_EQ(size, 296u);
        EXPECT_EQ(count, -1);
    }
}

TEST_F(Search, NoInterfaceWarnsAndStillListensThroughTheBudget) {
    struct Case {
        bool listFails;
        std::vector<vyn::ip::InterfaceEntry> interfaces;
    } cases[] = {{true, {}},
                 {false, {}},
                 {false,
                  {v4("127.255.255.255", IFF_UP | IFF_LOOPBACK),
                   {true, AF_INET, IFF_UP, false, 0},
                   {true, AF_INET6, IFF_UP, true, 0}}}};
    for (const Case &c : cases) {
        vyn::test::LogCapture fresh;
        vyn::test::removeActivatedFile();
        net = FakeNet{};
        net.listFails = c.listFails;
        net.interfaces = c.interfaces;
        net.incoming = {{reply("Late"), "10.0.0.9", 0}};
        EXPECT_EQ(run(296 * 2), 1);
        EXPECT_EQ(net.count("send"), 0u);
        EXPECT_EQ(net.count("sleep"), 0u);
        EXPECT_EQ(net.count("wait"), 7u);
        EXPECT_EQ(count, 1);  // a reply that was already waiting is still taken
        EXPECT_EQ(fresh.messages(),
                  (std::vector<std::string>{
                      "Warning No interface found to broacast msg",
                      "Unable to read file MarquetileLinux, maybe file don't exists"}));
    }
}

TEST_F(Search, FailedSendIsLoggedAndThePauseAndNextAddressFollow) {
    net.interfaces = {v4("10.0.0.255"), v4("10.1.0.255"), v4("10.2.0.255")};
    net.failSendTo = {"10.1.0.255"};
    vyn::test::writeActivatedFile("Name=X;Type=3;\n");
    EXPECT_EQ(run(296), 1);
    EXPECT_EQ(net.count("send"), 3u);
    EXPECT_EQ(net.sendTimes, (std::vector<long long>{0, 10000, 20000}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"sendto failed 10.1.0.255 with error: 101"});
}

TEST_F(Search, ReceiveFailureStopsListeningAndKeepsWhatWasFound) {
    // The error met while the requests go out is queued in place of a
    // datagram: the slot that reaches it stops the listening, as a slot that
    // meets it on the socket does.
    struct Case {
        const char *when;
        long long at;  // of the first datagram, the others 1 µs apart
        std::size_t drained;
        std::size_t slotWaits;
    } cases[] = {{"during the pause", 0, 3, 0}, {"in the slots", 12000, 0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        vyn::test::LogCapture fresh;
        net = FakeNet{};
        net.interfaces = {v4("10.0.0.255")};
        net.incoming = {{reply("T1"), "10.0.0.1", 0, c.at},
                        {reply("T2"), "10.0.0.2", 0, c.at + 1},
                        {{}, "", ECONNREFUSED, c.at + 2},
                        {reply("T4"), "10.0.0.4", 0, c.at + 3}};
        vyn::test::writeActivatedFile("Name=T1;Type=3;UseSsl=5;\n");
        std::memset(devices, 0xAB, sizeof devices);
        devices[0].UseSsl = devices[1].UseSsl = 9;
        EXPECT_EQ(run(296 * 4), 1);
        EXPECT_EQ(net.drained, c.drained);
        EXPECT_EQ(net.slotWaits, c.slotWaits);
        EXPECT_EQ(net.incoming.size(), 1u);  // T4 is never read
        EXPECT_EQ(net.sendTimes, std::vector<long long>{0});
        EXPECT_EQ(net.count("nonblocking 4 at 10000"), 1u);  // the pause is kept whole
        ASSERT_EQ(count, 2);
        EXPECT_STREQ(devices[0].Name, "T2");
        EXPECT_EQ(devices[0].Activated, 0);
        EXPECT_EQ(devices[0].UseSsl, 9);
        EXPECT_STREQ(devices[1].Name, "T1");
        EXPECT_EQ(devices[1].Activated, 1);
        EXPECT_EQ(devices[1].UseSsl, 5);
        EXPECT_EQ(fresh.messages(), std::vector<std::string>{
                                        "recvfrom() failed with error code : Connection refused"});
        EXPECT_EQ(net.calls.back(), "close 3");
    }
}

TEST_F(Search, QueueHoldsNoMoreThanTheSlotsCanTake) {
    // 40 answers before the first request, room for 3: 8 slots. The queue
    // stops at 8, the rest of each pause is slept, and the other 32 stay in
    // the socket, unread: the size reported is that of the 8 taken.
    net.interfaces = {v4("10.0.0.255"), v4("10.1.0.255")};
    for (int i = 0; i < 40; ++i)
        net.incoming.push_back({reply("T" + std::to_string(i)), "10.0.0.9", 0, 0});
    EXPECT_EQ(run(296 * 3), 2);
    EXPECT_EQ(size, 8u * 296);
    EXPECT_EQ(net.drained, 8u);
    EXPECT_EQ(net.count("drain"), 8u);  // no attempt past the bound
    EXPECT_EQ(net.slotWaits, 0u);
    EXPECT_EQ(net.incoming.size(), 32u);
    EXPECT_EQ(net.sendTimes, (std::vector<long long>{0, 10000}));
    EXPECT_EQ(net.count("sleep 10000"), 2u);  // each pause, whole, once the queue is full
    EXPECT_EQ(count, -1);
    EXPECT_EQ(net.open, 0);
}

TEST_F(Search, RoomOneShortReportsTheSizeOfWhatWasFound) {
    // n answers and room for n - 1: n + 4 slots take all n, result 2 with
    // n x 296; with room for n the same answers give 1. Whether the answers
    // were queued during the pause or waited for in the slots makes no
    // difference.
    struct Case {
        int answering;
        long long spacing;  // µs between answers, from the first request on
    } cases[] = {{2, 0}, {300, 0}, {300, 30}, {300, 100}, {1000, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.answering) + " answers " + std::to_string(c.spacing) +
                     " us apart");
        for (const int room : {c.answering - 1, c.answering}) {
            net = FakeNet{};
            net.interfaces = {v4("10.0.0.255")};
            for (int i = 0; i < c.answering; ++i)
                net.incoming.push_back(
                    {reply("T" + std::to_string(i)), "10.0.0.9", 0, i * c.spacing});
            std::vector<IPDevice_t> array(static_cast<std::size_t>(c.answering));
            size = static_cast<unsigned>(room) * 296;
            count = -1;
            const int result = vyn::ip::searchIpDevices(net, array.data(), &size, &count);
            EXPECT_EQ(net.received, static_cast<std::size_t>(c.answering));
            if (room < c.answering) {
                EXPECT_EQ(result, 2);
                EXPECT_EQ(size, static_cast<unsigned>(c.answering) * 296);
                EXPECT_EQ(count, -1);
            } else {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(count, c.answering);
                EXPECT_STREQ(array[0].Name, ("T" + std::to_string(c.answering - 1)).c_str());
            }
            EXPECT_EQ(net.open, 0);
        }
    }
}

TEST_F(Search, OutOfMemoryGivesEightWithEverythingAsItWasAndSocketsClosed) {
    net.interfaces = {v4("10.0.0.255")};
    net.incoming = {{reply("T1"), "10.0.0.1", 0}, {reply("T2"), "10.0.0.2", 0}};
    net.throwAtReceive = 2;
    size = 296 * 4;
    EXPECT_EQ(vyn::ip::searchIpDevicesNoThrow(net, devices, &size, &count), 8);
    EXPECT_EQ(size, 296u * 4);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(devices)[0], 0xAB);
    EXPECT_EQ(net.open, 0);
    EXPECT_EQ(std::vector<std::string>(net.calls.end() - 2, net.calls.end()),
              (std::vector<std::string>{"close 4", "close 3"}));
}

// The path is assembled in a 512-byte buffer: a home of 471 characters still
// fits with the file's 40 and the NUL, one more counts as no file. The home
// comes from the user database, so the sandbox's private /etc/passwd is
// pointed at a long directory for the length of the test.
class LongHome : public Search {
  protected:
    void SetUp() override {
        Search::SetUp();
        std::ifstream in("/etc/passwd");
        std::stringstream s;
        s << in.rdbuf();
        saved_ = s.str();
        ASSERT_FALSE(saved_.empty());
    }
    void TearDown() override { std::ofstream("/etc/passwd", std::ios::trunc) << saved_; }
    void useHome(const std::string &home) {
        std::string dir;
        for (std::size_t i = 1; i <= home.size(); ++i)
            if (i == home.size() || home[i] == '/') ::mkdir(home.substr(0, i).c_str(), 0700);
        std::istringstream lines(saved_);
        std::string line, out;
        const std::string uid = ":" + std::to_string(getuid()) + ":";
        while (std::getline(lines, line)) {
            // name:x:uid:gid:gecos:home:shell
            std::vector<std::string> f;
            std::size_t from = 0, colon;
            while ((colon = line.find(':', from)) != std::string::npos) {
                f.push_back(line.substr(from, colon - from));
                from = colon + 1;
            }
            f.push_back(line.substr(from));
            if (f.size() == 7 && f[2] == std::to_string(getuid())) f[5] = home;
            for (std::size_t i = 0; i < f.size(); ++i) out += (i ? ":" : "") + f[i];
            out += "\n";
        }
        std::ofstream("/etc/passwd", std::ios::trunc) << out;
        ASSERT_EQ(vyn::test::home(), home);
        vyn::test::writeActivatedFile("Name=T1;Type=3;\n");
    }
    std::string saved_;
};

std::string longHome(std::size_t length) {
    std::string h = "/tmp/h";
    while (h.size() < length) h += h.size() % 50 == 0 ? '/' : 'x';
    if (h.back() == '/') h.back() = 'y';
    return h;
}

TEST_F(LongHome, HomeOf471FitsThePathBufferAndOneMoreDoesNot) {
    for (const std::size_t length : {std::size_t{471}, std::size_t{472}}) {
        SCOPED_TRACE(length);
        useHome(longHome(length));
        vyn::test::LogCapture fresh;
        net = FakeNet{};
        net.interfaces = {v4("10.0.0.255")};
        net.incoming = {{reply("T1"), "10.0.0.1", 0}};
        EXPECT_EQ(run(296), 1);
        EXPECT_EQ(devices[0].Activated, length == 471 ? 1 : 0);
        EXPECT_EQ(fresh.messages().size(), length == 471 ? 0u : 1u);
    }
}

}  // namespace

// getIPDevices end to end in the sandbox network (v0 198.51.100.1/24) against
// simulated terminals answering from their own addresses on lo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "ip_test_util.h"
#include "replies_in_request.h"
#include "testkit/child_process.h"
#include "testkit/ip_terminal.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vyn::test::IpFault;
using vyn::test::IpTerminal;
using namespace std::chrono_literals;

IpTerminal terminal(const std::string &name, int host, Bytes mac = {}) {
    IpTerminal t;
    t.name = name;
    t.source = "198.51.100." + std::to_string(host);
    t.mac = mac.empty() ? Bytes{0x02, 0, 0, 0, 0, static_cast<unsigned char>(host)} : mac;
    return t;
}

// Every test gets fresh sentinels in devices, size and count, so a value that survives a search
// proves the search did not write it. The array holds 16 records, so a test may pass at most 296 *
// 16 bytes.
class IpSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        // An activation written by an earlier test would mark terminals here. Tests that need the
        // file write it after this point.
        vyn::test::removeActivatedFile();
        std::memset(devices, 0xAB, sizeof devices);
        // The checks expect UseSsl to be written only for the activated terminal. 42 is neither of
        // the values the tests put in the file, so finding it again means the field was left
        // alone.
        for (IPDevice_t &d : devices) d.UseSsl = 42;
    }

    // Returns void because ASSERT_TRUE needs that. The callback is installed before start, so even
    // the first request finds it in place.
    void startTerminals(std::vector<IpTerminal> terminals,
                        std::function<void(const vyn::test::ReceivedRequest &)> onRequest = {}) {
        vyn::test::IpSimOptions o;
        o.terminals = std::move(terminals);
        sim = std::make_unique<vyn::test::IpSimulator>(o);
        if (onRequest) sim->setOnRequest(std::move(onRequest));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
    }

    // For results that need every answer in a slot of its own: the answers
    // wait in the reply socket before the search's pause after the request.
    void answerInRequest(std::vector<IpTerminal> terminals) {
        inRequest = std::make_unique<vyn::test::RepliesInRequest>(std::move(terminals));
        std::string error;
        ASSERT_TRUE(inRequest->start(&error)) << error;
    }

    // size goes in as the room in bytes and comes out as the search left it. count and devices are
    // not reset between calls, so a second search in the same test starts from what the first one
    // left.
    int search(unsigned int bytes) {
        size = bytes;
        return getIPDevices(devices, &size, &count);
    }

    // With count still at -1 the loop does not run and the list is empty.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(devices[i].Name);
        return out;
    }

    // Declared first and so destroyed last, after both simulators.
    vyn::test::LogCapture log;
    std::unique_ptr<vyn::test::IpSimulator> sim;
    std::unique_ptr<vyn::test::RepliesInRequest> inRequest;
    IPDevice_t devices[16];
    unsigned int size = 0;
    // No successful search gives -1, so this value shows that count was not written.
    int count = -1;
};

TEST_F(IpSearch, TerminalReceivesTheThirtyFiveRequestBytes) {
    startTerminals({terminal("T1", 10)});
    // 296 bytes is the room for exactly one record.
    ASSERT_EQ(search(296), 1);
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes,
              (Bytes{0x1D, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x81, 0x80,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x82, 0x81, 0x93, 0x00, 0x00,
                     0x00, 0x04, 0x00, 0x00, 0x00, 0xC6, 0x33, 0x64, 0xFF, 0x83, 0xFF}));
    EXPECT_EQ(requests[0].from, "198.51.100.1");
    EXPECT_NE(requests[0].fromPort, 65003);  // the request socket is not the bound one
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(devices[0].AddrIP, "198.51.100.10");
    EXPECT_STREQ(devices[0].AddrMAC, "02:00:00:00:00:0a");
}

TEST_F(IpSearch, LastAnswerFirstEachWithItsOwnAddress) {
    std::vector<IpTerminal> t = {terminal("T1", 10), terminal("T2", 11), terminal("T3", 12)};
    // The staggered delays fix the order of arrival as T1, T2, T3, which the reversed result
    // depends on.
    t[1].delay = 1ms;
    t[2].delay = 2ms;
    startTerminals(t);
    // Room for four with three answering leaves devices[3] as a witness that nothing is written
    // behind the last record.
    ASSERT_EQ(search(296 * 4), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"T3", "T2", "T1"}));
    EXPECT_STREQ(devices[0].AddrIP, "198.51.100.12");
    EXPECT_STREQ(devices[1].AddrIP, "198.51.100.11");
    EXPECT_STREQ(devices[2].AddrIP, "198.51.100.10");
    EXPECT_STREQ(devices[1].AddrMAC, "02:00:00:00:00:0b");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i].Activated, 0);
        EXPECT_EQ(devices[i].UseSsl, 42);
    }
    EXPECT_EQ(static_cast<unsigned char>(devices[3].Name[0]), 0xAB);  // nothing past the last
}

TEST_F(IpSearch, OneRecordPerNameWithTheFirstAddress) {
    std::vector<IpTerminal> t = {terminal("T1", 10), terminal("T1", 11), terminal("T2", 12)};
    // The second T1 arrives after everything else. If it replaced the first one, T1 would be
    // listed ahead of T2 and carry 198.51.100.11.
    t[1].delay = 1ms;
    t[2].copies = 3;
    startTerminals(t);
    ASSERT_EQ(search(296 * 4), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"T2", "T1"}));
    EXPECT_STREQ(devices[1].AddrIP, "198.51.100.10");
    EXPECT_STREQ(devices[1].AddrMAC, "02:00:00:00:00:0a");
}

TEST_F(IpSearch, SizeZeroSendsNothingAndOpensNothing) {
    startTerminals({terminal("T1", 10)});
    // Counted once the terminal is running, so that its own descriptors are part of the baseline.
    const int before = vyn::test::openDescriptors();
    EXPECT_EQ(search(0), 7);
    EXPECT_EQ(vyn::test::openDescriptors(), before);
    // The wait gives a stray request time to arrive; an immediate look at the list could miss it.
    EXPECT_FALSE(sim->waitForRequests(1, 100ms));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(IpSearch, TooSmallArraysReportTheRoomNeeded) {
    startTerminals({terminal("T1", 10), terminal("T2", 11), terminal("T3", 12)});
    // 295 bytes hold no record, yet the search still listens and counts the three names: 3 * 296 =
    // 888.
    EXPECT_EQ(search(295), 2);
    EXPECT_EQ(size, 888u);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(static_cast<unsigned char>(devices[0].AddrIP[0]), 0xAB);

    // Room for two is still one short, and the size reported is again the total needed, not the
    // part missing.
    EXPECT_EQ(search(592), 2);
    EXPECT_EQ(size, 888u);
    EXPECT_EQ(count, -1);
    // Passing back the reported size is enough for the same three terminals.
    EXPECT_EQ(search(888), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(size, 888u);
    EXPECT_TRUE(sim->waitForAnswered(3, 10s));
}

TEST_F(IpSearch, RoomForOneAndTwoAnswering) {
    answerInRequest({terminal("T1", 10), terminal("T2", 11)});
    EXPECT_EQ(search(296), 2);
    EXPECT_EQ(size, 592u);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(search(592), 1);
    EXPECT_EQ(count, 2);
    // Two searches send one request each, and both terminals answer each of them, which makes four
    // replies.
    EXPECT_EQ(inRequest->requestsAnswered(), 2u);
    EXPECT_EQ(inRequest->repliesSent(), 4u);
}

TEST_F(IpSearch, NothingAnsweringIntoTooSmallArrayNeedsNothing) {
    IpTerminal quiet = terminal("T1", 10);
    quiet.silent = true;
    startTerminals({quiet});
    // Result 2 comes from the array being smaller than one record, even with nothing to store. The
    // size needed is then 0 * 296 = 0.
    EXPECT_EQ(search(100), 2);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(sim->requests().size(), 1u);
}

// Every malformed reply is dropped but uses up its slot: nine of them and one
// good reply fill ten slots exactly (capacity 5); with nine slots the good one
// is never read.
TEST_F(IpSearch, MalformedRepliesAddNothingAndUseASlot) {
    std::vector<IpTerminal> t;
    int host = 10;
    // The eight faults take hosts 10 to 17, the 600-character name takes 18 and Good takes 19,
    // which makes ten replies.
    for (IpFault f : {IpFault::LengthPlusOne, IpFault::LengthMinusOne, IpFault::EmptyFrame,
                      IpFault::WrongMarker, IpFault::WrongRootTag, IpFault::NestedOneLevel,
                      IpFault::NoName, IpFault::TruncatedStream}) {
        IpTerminal bad = terminal("Bad" + std::to_string(host), host);
        bad.fault = f;
        t.push_back(bad);
        ++host;
    }
    // Longer than the 512 bytes read of a datagram: cut, it fails its length.
    t.push_back(terminal(std::string(600, 'x'), host++));
    // Last of the burst: all ten wait in the reply socket before the first
    // slot, so no slot times out and each takes one datagram, in order.
    t.push_back(terminal("Good", host));
    answerInRequest(t);

    EXPECT_EQ(search(296 * 5), 1);
    EXPECT_EQ(names(), std::vector<std::string>{"Good"});
    // Four records plus five give nine slots, all spent on the malformed replies. The result is
    // still 1 with a count of 0, since nothing was found that did not fit.
    EXPECT_EQ(search(296 * 4), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(inRequest->requestsAnswered(), 2u);
    EXPECT_EQ(inRequest->repliesSent(), 20u);
    EXPECT_EQ(inRequest->failedSends(), 0u);
}

TEST_F(IpSearch, OddNamesAndMacsAreTakenAsDecoded) {
    // One character more than the 247 that come through whole below, and no NUL of its own.
    IpTerminal longName = terminal(std::string(248, 'N'), 10);
    longName.nameWithNul = false;
    IpTerminal shortMac = terminal("Short", 11, {1, 2, 3, 4});
    IpTerminal longMac = terminal("Long", 12, {1, 2, 3, 4, 5, 6, 7});
    IpTerminal noNul = terminal(std::string(247, 'M'), 13);
    noNul.nameWithNul = false;
    IpTerminal withNul = terminal(std::string(247, 'K'), 14);  // a 248-byte element
    startTerminals({longName, shortMac, longMac, noNul, withNul});
    ASSERT_EQ(search(296 * 5), 1);
    ASSERT_EQ(count, 5);
    // Newest first turns the list round: withNul, started last, is devices[0] and longName is
    // devices[4].
    EXPECT_EQ(std::string(devices[0].Name), std::string(247, 'K'));
    EXPECT_EQ(std::string(devices[1].Name), std::string(247, 'M'));
    EXPECT_STREQ(devices[2].Name, "Long");
    // Seven bytes are too many and give an all-zero address, while the four-byte one keeps its
    // bytes and is padded with zeros.
    EXPECT_STREQ(devices[2].AddrMAC, "00:00:00:00:00:00");
    EXPECT_STREQ(devices[3].AddrMAC, "01:02:03:04:00:00");
    // The name that does not fit becomes empty, but the reply still counts as a record and keeps
    // its address.
    EXPECT_STREQ(devices[4].Name, "");
    EXPECT_STREQ(devices[4].AddrIP, "198.51.100.10");
}

TEST_F(IpSearch, ActivatedIpTerminalIsMarkedWithItsUseSsl) {
    // Address and MAC differ from those of the answering T2, so only the name can make the match.
    vyn::test::writeActivatedFile(
        "AddrIP=10.9.9.9;AddrMAC=00:11:22:33:44:55;Name=T2;Type=3;UseSsl=1;\n");
    startTerminals({terminal("T1", 10), terminal("T2", 11), terminal("T3", 12)});
    ASSERT_EQ(search(296 * 3), 1);
    ASSERT_EQ(names(), (std::vector<std::string>{"T3", "T2", "T1"}));
    EXPECT_EQ(devices[1].Activated, 1);
    EXPECT_EQ(devices[1].UseSsl, 1);
    EXPECT_STREQ(devices[1].AddrIP, "198.51.100.11");  // never taken from the file
    for (int i : {0, 2}) {
        EXPECT_EQ(devices[i].Activated, 0);
        EXPECT_EQ(devices[i].UseSsl, 42);
    }
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(IpSearch, SerialTerminalOfTheSameNameMarksNothing) {
    // The name equals that of the second terminal, so it is the rest of the entry that has to keep
    // the mark away.
    vyn::test::writeActivatedFile("Interface=/dev/ttyACM0;Name=T2;Type=0;\n");
    startTerminals({terminal("T1", 10), terminal("T2", 11)});
    ASSERT_EQ(search(296 * 2), 1);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(devices[i].Activated, 0);
        EXPECT_EQ(devices[i].UseSsl, 42);
    }
}

// A name that would not read back is not activated: the terminal activated
// before it stays the one marked, and the refused one is not marked.
TEST_F(IpSearch, RefusedNameLeavesThePreviousTerminalMarked) {
    vyn::test::writeActivatedFile(
        "AddrIP=198.51.100.11;AddrMAC=00:11:22:33:44:55;Name=T2;Type=3;UseSsl=1;\n");
    // The file separates its fields with semicolons and ends the entry with a newline, so these
    // characters inside a name would break it up when read.
    for (const char *refused : {"Till;1", "Till\n1", "Till\r"}) {
        IPDevice_t record{};
        std::strcpy(record.AddrIP, "198.51.100.10");
        std::strcpy(record.Name, refused);
        EXPECT_EQ(activateIPDevice(&record), 0) << refused;
    }
    // The refusal concerns activation only: a terminal with such a name is still found and listed.
    // T2 keeping its mark shows that the refused calls did not overwrite the file.
    startTerminals({terminal("Till;1", 10), terminal("T2", 11)});
    ASSERT_EQ(search(296 * 2), 1);
    ASSERT_EQ(names(), (std::vector<std::string>{"T2", "Till;1"}));
    EXPECT_EQ(devices[0].Activated, 1);
    EXPECT_EQ(devices[1].Activated, 0);
}

TEST_F(IpSearch, NoActivatedFileIsLoggedAlsoWhenNothingIsFound) {
    IpTerminal quiet = terminal("T1", 10);
    quiet.silent = true;
    startTerminals({quiet});
    // With no record found, even the first element must stay untouched, and 7 is a value the
    // search does not write.
    devices[0].Activated = 7;
    ASSERT_EQ(search(296), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(devices[0].Activated, 7);
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Unable to read file MarquetileLinux, maybe file don't exists"});
}

TEST_F(IpSearch, ReplyPortInUseGivesSevenAndLeavesNoDescriptor) {
    startTerminals({terminal("T1", 10)});
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    // The address stays zero, which is INADDR_ANY, so the port is taken on every local address and
    // the search's own bind must fail.
    a.sin_family = AF_INET;
    a.sin_port = htons(65003);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Taken after the holder is open, so the comparison covers only what the search itself opens.
    const int before = vyn::test::openDescriptors();
    EXPECT_EQ(search(296), 7);
    EXPECT_EQ(vyn::test::openDescriptors(), before);
    EXPECT_EQ(size, 296u);
    EXPECT_EQ(count, -1);
    // 98 is EADDRINUSE on Linux.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Bind failed with error code : 98"});
    // The reply port is bound before anything is sent, so a failed bind means no request on the
    // network.
    EXPECT_FALSE(sim->waitForRequests(1, 50ms));
    ::close(holder);
}

// Looked at while the search pauses after its request: every socket of the
// process (the terminal's and the search's two) is close-on-exec.
TEST_F(IpSearch, SearchSocketsAreCloseOnExecAndClosedAfterwards) {
    // -1 remains if the callback never ran, which the check for four sockets would then expose.
    int sockets = -1, inheritable = -1;
    auto inspect = [&](const vyn::test::ReceivedRequest &) {
        sockets = inheritable = 0;
        for (const auto &[fd, target] : vyn::test::descriptorTargets()) {
            // On Linux the link of a socket descriptor reads "socket:" followed by its inode,
            // which tells it apart from files and pipes.
            if (target.rfind("socket:", 0) != 0) continue;
            ++sockets;
            if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++inheritable;
        }
    };
    startTerminals({terminal("T1", 10)}, inspect);
    const int before = vyn::test::openDescriptors();
    EXPECT_EQ(search(296), 1);
    // The request is listed after the callback ran: this orders its writes before the reads.
    ASSERT_TRUE(sim->waitForRequests(1, 10s));
    EXPECT_EQ(sockets, 2 /* terminal */ + 2 /* search */);
    EXPECT_EQ(inheritable, 0);
    // A search that ends with result 2 has to close its sockets too, so the descriptor count is
    // compared after both outcomes.
    EXPECT_EQ(search(295), 2);
    EXPECT_EQ(vyn::test::openDescriptors(), before);
}

#ifdef VYN_TERMINAL_SIM
// The executable the host developers use: the same terminals in a process of
// their own, with the requests recorded in a file.
TEST_F(IpSearch, TerminalSimulatorProcessAnswersAndRecords) {
    const std::string record = "/tmp/ip-sim-record.txt";
    ::unlink(record.c_str());
    // This local sim hides the fixture's member, which stays empty here. The request limit of 1
    // lets the process end by itself, as the wait further down needs.
    vyn::test::Child sim({VYN_TERMINAL_SIM, "ip", "--record", record, "--requests", "1", "--name",
                          "Proc1", "--from", "198.51.100.20", "--mac", "0a:0b:0c:0d:0e:0f",
                          "--name", "Proc2", "--fault", "wrong-root"});
    std::string ready;
    // Searching before the ready line could send the request while no terminal is listening yet.
    ASSERT_TRUE(sim.readLine(ready, 5s)) << sim.err();
    EXPECT_EQ(ready, "ready");

    ASSERT_EQ(search(296 * 2), 1);
    // The record is read only after the process has exited, when its writing is finished.
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
    // Proc2 answers with a wrong root and is dropped, leaving Proc1 alone.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(devices[0].Name, "Proc1");
    EXPECT_STREQ(devices[0].AddrIP, "198.51.100.20");
    EXPECT_STREQ(devices[0].AddrMAC, "0a:0b:0c:0d:0e:0f");
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The 13 characters are the sender's address and the colon; the port behind it is not fixed
    // and is left out of the comparison.
    EXPECT_EQ(line.substr(0, 13), "198.51.100.1:");
    EXPECT_NE(line.find(" 1D 00 00 00 00 01 00 01 00 00 81 80 00 00 00 00 00 00 00 82 81 93 00 00 "
                        "00 04 00 00 00 C6 33 64 FF 83 FF"),
              std::string::npos)
        << line;
}
#endif

}  // namespace

// The discovery datagrams: the request bytes, the judgement of replies, the
// broadcast list and the reading of the activated-terminal file.
#include "ip/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "ip/ip_search.h"
#include "testkit/bytes.h"
#include "testkit/ip_terminal.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vyn::ip::parseDiscoveryReply;

// The result stays in network byte order, the form the code under test takes. Text that is no IPv4
// address records a failure, and the test then carries on with the value left in a.
std::uint32_t addr(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
}

// A request without a buffer becomes an empty vector, so the comparison in the test fails instead
// of copying from null.
Bytes requestFor(const char *broadcast) {
    const vyn::ip::Datagram d = vyn::ip::buildDiscoveryRequest(addr(broadcast));
    if (!d.bytes) return {};
    return Bytes(d.bytes.get(), d.bytes.get() + d.length);
}

// Six octets as two hex digits with five colons make 17 characters; 20 bytes leave room for them
// and the NUL.
std::string macText(const unsigned char *mac) {
    char out[20];
    vyn::ip::formatMac(mac, out, sizeof out);
    return out;
}

// The example reply: T1 with its NUL, MAC 00:11:22:33:44:55.
const Bytes kExampleReply = {
    0x2B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,                    // frame, header
    0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x82,                    // root, down
    0x81, 0x11, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x54, 0x31, 0x00,        // name
    0x81, 0x12, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33,  // MAC
    0x44, 0x55, 0x83, 0xFF};

// The first four bytes hold a little-endian length that leaves out the six bytes of the frame
// head: 0x1D is 29, and 29 + 6 = 35. The address is the data of the inner record, after its
// marker, four tag bytes and four length bytes.
TEST(DiscoveryRequest, IsTheFixedThirtyFiveBytesWithTheAddressFirstOctetFirst) {
    EXPECT_EQ(requestFor("10.1.2.255"),
              (Bytes{0x1D, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x81, 0x80,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x82, 0x81, 0x93, 0x00, 0x00,
                     0x00, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0xFF, 0x83, 0xFF}));
    // A second address shows that the octets are taken from the argument. They sit at offsets 29
    // to 32, just before the closing 0x83 0xFF.
    const Bytes other = requestFor("192.168.1.255");
    ASSERT_EQ(other.size(), 35u);
    EXPECT_EQ(Bytes(other.begin() + 29, other.begin() + 33), (Bytes{0xC0, 0xA8, 0x01, 0xFF}));
}

TEST(DiscoveryReply, ExampleDecodesToNameAndMac) {
    // Guards the hand-typed array: 0x2B is 43, and 43 + 6 = 49, so a dropped byte shows up here
    // and not as a puzzling rejection below.
    ASSERT_EQ(kExampleReply.size(), 49u);
    const auto r = parseDiscoveryReply(kExampleReply.data(), kExampleReply.size());
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->name, "T1");
    EXPECT_EQ(macText(r->mac), "00:11:22:33:44:55");
}

// The simulated terminal builds its replies on its own; it must agree with the
// example byte for byte, or the end-to-end tests would prove nothing.
TEST(DiscoveryReply, SimulatedTerminalSendsTheExampleBytes) {
    vyn::test::IpTerminal t;
    // Only the name is set, so the comparison also ties the simulator's default MAC to the
    // 00:11:22:33:44:55 of the example.
    t.name = "T1";
    EXPECT_EQ(vyn::test::buildIpReply(t), kExampleReply);
}

// One row of the judgement table: the terminal to simulate and what the parser must make of its
// reply.
struct ReplyCase {
    const char *what;
    vyn::test::IpTerminal terminal;
    bool accepted;
    // Expected name and MAC are compared only for accepted replies, so rejected rows leave both
    // empty.
    std::string name;
    std::string mac;
};

// An explicit {} for the MAC means a MAC of no bytes, not the default one. With nul left true the
// NUL counts towards the element's length, so "T1" is sent as three bytes.
vyn::test::IpTerminal term(std::string name, Bytes mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                           vyn::test::IpFault fault = vyn::test::IpFault::None, bool nul = true) {
    vyn::test::IpTerminal t;
    t.name = std::move(name);
    t.mac = std::move(mac);
    t.fault = fault;
    t.nameWithNul = nul;
    return t;
}

// Leaves the MAC element out altogether, which is a different reply from an element of length 0.
// The terminal is taken by value, so the caller's one is unchanged.
vyn::test::IpTerminal withoutMac(vyn::test::IpTerminal t) {
    t.sendMac = false;
    return t;
}

class Judge : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Judge, AcceptsOrRejects) {
    const ReplyCase &c = GetParam();
    const Bytes bytes = vyn::test::buildIpReply(c.terminal);
    const auto r = parseDiscoveryReply(bytes.data(), bytes.size());
    // Must be an assertion that stops the test: the lines below read through r, which holds
    // nothing after a wrong rejection.
    ASSERT_EQ(r.has_value(), c.accepted);
    if (!r) return;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(macText(r->mac), c.mac);
    // The last byte has to be NUL even when 247 characters arrive without one, so that the field
    // can be read as a C string.
    EXPECT_EQ(r->name[sizeof r->name - 1], '\0');
}

using vyn::test::IpFault;
const std::string kMac = "00:11:22:33:44:55";
// Expected when the reply has no usable MAC: the element is missing, empty or longer than six
// bytes.
const std::string kZero = "00:00:00:00:00:00";

// A name may have 247 characters, with or without a NUL after them; a longer one gives an empty
// name but does not reject the reply. A short MAC is filled up with zeros (01 02 03 04 reads as
// 01:02:03:04:00:00), while one of seven bytes is dropped whole. The fault rows send an empty MAC,
// which alone is accepted, so their rejection comes from the fault.
INSTANTIATE_TEST_SUITE_P(
    Replies, Judge,
    ::testing::Values(
        ReplyCase{"name without its NUL",
                  term("T1", {0, 0x11, 0x22, 0x33, 0x44, 0x55}, IpFault::None, false), true, "T1",
                  kMac},
        ReplyCase{"empty name", term(""), true, "", kMac},
        ReplyCase{"name of 247 bytes",
                  term(std::string(247, 'a'), {1, 2, 3, 4, 5, 6}, IpFault::None, false), true,
                  std::string(247, 'a'), "01:02:03:04:05:06"},
        ReplyCase{"name of 248 bytes",
                  term(std::string(248, 'a'), {1, 2, 3, 4, 5, 6}, IpFault::None, false), true, "",
                  "01:02:03:04:05:06"},
        ReplyCase{"247 characters and the NUL", term(std::string(247, 'a')), true,
                  std::string(247, 'a'), kMac},
        ReplyCase{"248 characters and the NUL", term(std::string(248, 'a')), true, "", kMac},
        ReplyCase{"248 bytes with a NUL inside and at the end",
                  term(std::string(100, 'a') + std::string(1, '\0') + std::string(146, 'b')), true,
                  std::string(100, 'a'), kMac},
        ReplyCase{"MAC of 4 bytes", term("T", {1, 2, 3, 4}), true, "T", "01:02:03:04:00:00"},
        ReplyCase{"MAC of 7 bytes", term("T", {1, 2, 3, 4, 5, 6, 7}), true, "T", kZero},
        ReplyCase{"MAC of 0 bytes", term("T", {}), true, "T", kZero},
        ReplyCase{"no MAC element", withoutMac(term("T")), true, "T", kZero},
        ReplyCase{"length one more", term("T1", {}, IpFault::LengthPlusOne), false, "", ""},
        ReplyCase{"length one less", term("T1", {}, IpFault::LengthMinusOne), false, "", ""},
        ReplyCase{"6 bytes, length 0", term("T1", {}, IpFault::EmptyFrame), false, "", ""},
        ReplyCase{"marker 01 00", term("T1", {}, IpFault::WrongMarker), false, "", ""},
        ReplyCase{"root tag 2", term("T1", {}, IpFault::WrongRootTag), false, "", ""},
        ReplyCase{"one level deeper", term("T1", {}, IpFault::NestedOneLevel), false, "", ""},
        ReplyCase{"no name element", term("T1", {}, IpFault::NoName), false, "", ""},
        ReplyCase{"stream without its end", term("T1", {}, IpFault::TruncatedStream), false, "",
                  ""}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) {
        std::string n;
        // GoogleTest allows only letters, digits and underscores in a parameter name and needs
        // each to be unique, so two descriptions must not differ in punctuation alone. The cast
        // keeps a negative char out of isalnum, where it would be undefined.
        for (const char *p = info.param.what; *p; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// Hand-made streams for what the simulated terminal does not produce.
using vyn::test::put32;

// The length covers the stream only, not itself or the two marker bytes 00 01 that follow it.
Bytes frame(const Bytes &stream) {
    Bytes out;
    put32(out, static_cast<std::uint32_t>(stream.size()));
    out.push_back(0x00);
    out.push_back(0x01);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Adds nothing to the data, so a name has a NUL only where the caller writes one, as in {'A', 0}.
Bytes record(unsigned tag, const Bytes &data) {
    Bytes r;
    vyn::test::putRecord(r, tag, data.data(), data.size());
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The four bytes before the first record, the same as bytes 6 to 9 of kExampleReply.
const Bytes kHead{0x00, 0x01, 0x00, 0x00};

TEST(DiscoveryReply, LaterElementsReplaceEarlierOnesAndOtherTagsAreIgnored) {
    // The one-byte MAC must replace all six bytes: the result is 07 and five zeros, with nothing
    // left of 02 to 06. The root's own data and tag 0x13 must leave no trace.
    const Bytes twoNames = frame(cat({kHead,
                                      record(1, {9, 9}),
                                      {0x82},
                                      record(0x11, {'A', 0}),
                                      record(0x12, {1, 2, 3, 4, 5, 6}),
                                      record(0x13, {'X'}),
                                      record(0x12, {7}),
                                      record(0x11, {'B', 'C'}),
                                      {0x83, 0xFF}}));
    const auto r = parseDiscoveryReply(twoNames.data(), twoNames.size());
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->name, "BC");
    EXPECT_EQ(macText(r->mac), "07:00:00:00:00:00");

    // A too long second name clears the first one.
    const Bytes cleared = frame(cat({kHead,
                                     record(1, {}),
                                     {0x82},
                                     record(0x11, {'A'}),
                                     record(0x11, Bytes(248, 'z')),
                                     {0x83, 0xFF}}));
    const auto c = parseDiscoveryReply(cleared.data(), cleared.size());
    // An overlong name still counts as a name element, so the reply is accepted, unlike one that
    // has no such element.
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->name, "");
}

TEST(DiscoveryReply, TagsAreWholeThirtyTwoBitValues) {
    // 0x101 and 0x1011 end in the same low byte as the real tags 1 and 0x11, so a parser that
    // compared one byte would accept both streams.
    const Bytes wide =
        frame(cat({kHead, record(0x101, {}), {0x82}, record(0x11, {'A'}), {0x83, 0xFF}}));
    EXPECT_FALSE(parseDiscoveryReply(wide.data(), wide.size()));
    const Bytes wideName =
        frame(cat({kHead, record(1, {}), {0x82}, record(0x1011, {'A'}), {0x83, 0xFF}}));
    EXPECT_FALSE(parseDiscoveryReply(wideName.data(), wideName.size()));
}

TEST(DiscoveryReply, ShortOrEmptyInputIsRejected) {
    EXPECT_FALSE(parseDiscoveryReply(nullptr, 49));
    EXPECT_FALSE(parseDiscoveryReply(kExampleReply.data(), 0));
    // Five bytes do not even cover the six of length and marker.
    EXPECT_FALSE(parseDiscoveryReply(kExampleReply.data(), 5));
    // A header-only payload, or a stream that holds no record at all.
    const Bytes noRecord = frame(cat({kHead, {0xFF}}));
    // The length in this frame is right, so the rejection is due to the missing records.
    EXPECT_FALSE(parseDiscoveryReply(noRecord.data(), noRecord.size()));
    // A reply cut at the receive limit no longer matches its length.
    const Bytes big = frame(cat({kHead,
                                 record(1, {}),
                                 {0x82},
                                 record(0x11, {'A'}),
                                 record(0x20, Bytes(560, 1)),
                                 {0x83, 0xFF}}));
    // The whole reply of 601 bytes parses, which shows that the cut alone causes the rejection
    // that follows. kMaxDatagram has to stay below that size, or the second call would read past
    // the vector; the 560 bytes under the ignored tag 0x20 provide the length.
    EXPECT_TRUE(parseDiscoveryReply(big.data(), big.size()));
    EXPECT_FALSE(parseDiscoveryReply(big.data(), vyn::ip::kMaxDatagram));
}

// The broadcast list: the reverse of the system's order, IPv4 only, without
// loopback and without entries that carry no broadcast or peer address.
TEST(BroadcastList, ReverseOrderOfQualifyingEntries) {
    using vyn::ip::InterfaceEntry;
    // The first true says that the entry has an address, the second that it has a broadcast or
    // peer address.
    auto v4 = [](const char *b, unsigned flags = IFF_UP | IFF_BROADCAST) {
        return InterfaceEntry{true, AF_INET, flags, true, addr(b)};
    };
    const std::vector<InterfaceEntry> list = {
        v4("127.255.255.255", IFF_UP | IFF_LOOPBACK),
        v4("10.0.0.255"),                                  // eth0
        InterfaceEntry{true, AF_INET6, IFF_UP, false, 0},  // eth0, IPv6
        InterfaceEntry{false, 0, IFF_UP, false, 0},        // no address at all
        InterfaceEntry{true, AF_INET, IFF_UP, false, 0},   // no broadcast field
        v4("10.9.9.1", IFF_UP | IFF_POINTOPOINT),          // tun0: the peer
        v4("192.168.7.255", 0),                            // down, no broadcast flag
    };
    EXPECT_EQ(
        vyn::ip::broadcastList(list),
        (std::vector<std::uint32_t>{addr("192.168.7.255"), addr("10.9.9.1"), addr("10.0.0.255")}));
    EXPECT_TRUE(vyn::ip::broadcastList({}).empty());
}

// One activated-terminal file, the name in the caller's record and the two fields expected
// afterwards.
struct FileCase {
    const char *what;
    std::string contents;
    std::string recordName;
    int activated;
    int useSsl;  // caller's value is 77
};

class Activation : public ::testing::TestWithParam<FileCase> {};

TEST_P(Activation, MarksOnlyAnIpTerminalOfTheSameName) {
    const FileCase &c = GetParam();
    IPDevice_t r{};
    // recordName must fit r.Name together with its NUL; the longest row has 247 characters.
    std::strcpy(r.Name, c.recordName.c_str());
    // 5 is neither result, so a 0 or 1 afterwards proves that the field was written in both
    // outcomes. In the same way 77 shows that UseSsl was left alone.
    r.Activated = 5;
    r.UseSsl = 77;
    vyn::ip::applyActivated(vyn::ip::activatedFromFile(c.contents), r);
    EXPECT_EQ(r.Activated, c.activated);
    EXPECT_EQ(r.UseSsl, c.useSsl);
}

const std::string kLong(248, 'L');

// Only Type=3 with an equal name activates. 4294967299 is 2^32 + 3 and would become 3 if cut to 32
// bits, so it must not count, whereas " 3abc" reads as 3. A UseSsl that is missing, unreadable or
// out of range keeps the caller's 77 without undoing the activation; a readable one is stored as
// it is, even -4.
INSTANTIATE_TEST_SUITE_P(
    Files, Activation,
    ::testing::Values(
        FileCase{"ip", "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T2;Type=3;UseSsl=1;\n", "T2",
                 1, 1},
        FileCase{"other name", "Name=T2;Type=3;UseSsl=1;\n", "T1", 0, 77},
        FileCase{"negative UseSsl", "Name=T2;Type=3;UseSsl=-4;\n", "T2", 1, -4},
        FileCase{"usb", "Interface=/dev/ttyACM0;Name=T2;Type=0;\n", "T2", 0, 77},
        FileCase{"rs232", "Interface=/dev/ttyS0;Name=T2;Type=2;\n", "T2", 0, 77},
        FileCase{"no type", "Name=T2;UseSsl=1;\n", "T2", 0, 77},
        FileCase{"type not a number", "Name=T2;Type=three;UseSsl=1;\n", "T2", 0, 77},
        FileCase{"type out of range", "Name=T2;Type=4294967299;UseSsl=1;\n", "T2", 0, 77},
        FileCase{"type with blank and tail", "Name=T2;Type= 3abc;UseSsl=1;\n", "T2", 1, 1},
        FileCase{"type at the end without ;", "Name=T2;UseSsl=1;Type=3\n", "T2", 1, 1},
        FileCase{"no UseSsl", "Name=T2;Type=3;\n", "T2", 1, 77},
        FileCase{"UseSsl not a number", "Name=T2;Type=3;UseSsl=yes;\n", "T2", 1, 77},
        FileCase{"UseSsl out of range", "Name=T2;Type=3;UseSsl=99999999999;\n", "T2", 1, 77},
        FileCase{"name of 247", "Name=" + std::string(247, 'L') + ";Type=3;UseSsl=1;\n",
                 std::string(247, 'L'), 1, 1},
        FileCase{"name of 248 stops the reading", "Type=3;UseSsl=1;Name=" + kLong + ";\n", "T2", 0,
                 77},
        FileCase{"first occurrence wins", "Name=T2;Type=3;Name=T1;Type=0;\n", "T2", 1, 77},
        FileCase{"case matters", "Name=t2;Type=3;\n", "T2", 0, 77},
        FileCase{"empty file", "", "T2", 0, 77},
        FileCase{"empty name matches an empty name", "Name=;Type=3;UseSsl=2;\n", "", 1, 2}),
    [](const ::testing::TestParamInfo<FileCase> &info) {
        std::string n;
        // Blanks and punctuation each become one underscore: "type at the end without ;" ends in
        // two.
        for (const char *p = info.param.what; *p; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

TEST(Activation, NameOf248MarksNothingEvenTheTruncatedName) {
    IPDevice_t r{};
    // The record is zeroed first, so these are 247 characters and a NUL. A reader that cut the
    // file's 248 characters to 247 would find an equal name and activate the record.
    std::memset(r.Name, 'L', 247);
    vyn::ip::applyActivated(vyn::ip::activatedFromFile("Name=" + kLong + ";Type=3;\n"), r);
    EXPECT_EQ(r.Activated, 0);
}

}  // namespace

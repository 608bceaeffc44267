// Where each terminal is: the choices made from what udev, sysfs and netlink
// report (where.h), and how the table and JSON show them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_test_terminals.h"
#include "where.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using vyn::test::ipTerm;
using vyn::test::serialTerm;

namespace {

uint32_t ip4(const char *dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return ntohl(a.s_addr);
}

TEST(Where, UartFromTheTypeAttribute) {
    struct Case {
        const char *attribute;
        std::string uart;
    };
    // The number must be the whole text apart from a trailing newline, so "4x" and "-4" give an
    // empty name rather than 16550A. A missing attribute, an empty one and type 0 end the same
    // way. A number that parses but has no name is still reported, so 77 does not look like a port
    // without a UART.
    const Case cases[] = {
        {"4\n", "16550A"},  // as sysfs gives it
        {"4", "16550A"},      {"1", "8250"}, {"14", "NS16550A"},
        {"10", "16C950/954"}, {"0\n", ""},  // PORT_UNKNOWN: no UART behind the port
        {nullptr, ""},        {"", ""},      {"abc", ""},
        {"-4", ""},           {"4x", ""},    {"77", "type 77"},  // a type without a name here
    };
    for (const auto &c : cases)
        EXPECT_EQ(uartName(c.attribute), c.uart) << (c.attribute ? c.attribute : "(none)");
}

TEST(Where, UsbInterfaceNumber) {
    struct Case {
        const char *attribute;
        std::string sysname;
        std::optional<int> number;
    };
    // The attribute wins over the sysname when it is a valid number: "0a" gives 10 although the
    // name ends in 0. 0x1ff is 511, above 255, so that row falls back to the name's 0. In the
    // name, the number is what follows the dot after the colon; "1-1.2" has a dot too, but it
    // belongs to the port path and must not be read as interface 2.
    const Case cases[] = {
        {"00", "1-1.2:1.0", 0},
        {"0a\n", "1-1.2:1.0", 10},         // hexadecimal, as the kernel writes it
        {nullptr, "1-1.2:1.3", 3},         // no attribute: the sysname says it
        {"zz", "3-4:2.1", 1},              // an attribute that is no number: the same
        {nullptr, "1-1.2", std::nullopt},  // a usb_device's name holds none
        {nullptr, "1-1.2:1.", std::nullopt},
        {nullptr, "1-1:1.x", std::nullopt},
        {"1ff", "1-1:1.0", 0},  // above a byte: not a bInterfaceNumber
    };
    for (const auto &c : cases)
        EXPECT_EQ(usbInterfaceNumber(c.attribute, c.sysname), c.number) << c.sysname;
}

TEST(Where, SerialLinksSortedByKindAndName) {
    Where w;
    // Nine links go in and four come out. The directory must match up to its slash, so by-idx does
    // not count as by-id, and a link needs a name after it, so the bare directory is dropped. The
    // relative path and /dev/posterm belong to neither kind, and the adapter listed twice is kept
    // once.
    pickSerialLinks({"/dev/posterm", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0",
                     "/dev/serial/by-id/usb-b-if00-port0", "/dev/serial/by-id/usb-a-if00-port0",
                     "/dev/serial/by-id/usb-b-if00-port0",  // from udev and from /dev
                     "/dev/serial/by-idx/other", "/dev/serial/by-id/", "serial/by-id/relative",
                     "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"},
                    w);
    // The input has b before a and port 1.3 before 1.2, so both lists match only if they are
    // sorted rather than kept in the order of arrival.
    EXPECT_EQ(w.byId, (std::vector<std::string>{"/dev/serial/by-id/usb-a-if00-port0",
                                                "/dev/serial/by-id/usb-b-if00-port0"}));
    EXPECT_EQ(w.byPath, (std::vector<std::string>{
                            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0",
                            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"}));
}

TEST(Where, NetworkText) {
    // The host bits are cleared before the text is made: with /24 the final 1 becomes 0.
    EXPECT_EQ(networkText(ip4("203.0.113.1"), 24), "203.0.113.0/24");
    EXPECT_EQ(networkText(ip4("10.1.2.3"), 8), "10.0.0.0/8");
    EXPECT_EQ(networkText(ip4("10.1.2.3"), 32), "10.1.2.3/32");
    // Prefix 0 is the edge case of the mask: shifting a 32-bit value by 32 bits is undefined in
    // C++, so it cannot come from the same plain shift as the others.
    EXPECT_EQ(networkText(ip4("10.1.2.3"), 0), "0.0.0.0/0");
    // A prefix that ends inside a byte: the mask's second byte is 240, and 16 & 240 leaves 16.
    EXPECT_EQ(networkText(ip4("172.16.5.9"), 12), "172.16.0.0/12");
}

// A till with a docker bridge, a VPN and the sandbox's two veth networks.
NetFacts till() {
    NetFacts f;
    // The first value of each row is the link's index, which the addresses below and routeOut
    // refer to. The fourth is set for lo alone, the fifth for the two tunnels; tun0 has no kind,
    // so the fifth is what makes it virtual.
    f.links = {{1, "lo", "", true, false},
               {2, "eth0", "", false, false},
               {3, "v0", "veth", false, false},
               {4, "v2", "veth", false, false},
               {5, "docker0", "bridge", false, false},
               {6, "wg0", "wireguard", false, true},
               {7, "tun0", "", false, true},
               {8, "eth1", "", false, false}};
    f.addresses = {
        {1, ip4("127.0.0.1"), 8},     {1, ip4("198.51.100.10"), 32}, {2, ip4("10.0.0.5"), 8},
        {3, ip4("198.51.100.1"), 24}, {4, ip4("203.0.113.1"), 24},   {5, ip4("172.17.0.1"), 16},
        {6, ip4("10.8.0.1"), 16},     {7, ip4("192.168.77.1"), 24},  {2, ip4("192.168.1.5"), 24}};
    return f;
}

TEST(Where, TheNetworkAnAnswerCameThrough) {
    // routeOut is the link index the kernel's route would name, or nothing when there is no route;
    // placed is the expected return value of placeIp.
    struct Case {
        const char *terminal;
        std::optional<unsigned> routeOut;
        bool placed;
        Where where;
    };
    // Builds an expected Where from interface, network, virtual flag and kind. The other fields
    // keep their defaults, so the comparison also fails if placeIp fills one that belongs to
    // serial terminals.
    auto ip = [](std::string i, std::string n, bool v, std::string k) {
        Where w;
        w.interface = std::move(i);
        w.network = std::move(n);
        w.isVirtual = v;
        w.kind = std::move(k);
        return w;
    };
    const Case cases[] = {
        {"203.0.113.1", std::nullopt, true, ip("v2", "203.0.113.0/24", true, "veth")},
        // held by lo too (/32), but the loopback is not where answers come from
        {"198.51.100.10", std::nullopt, true, ip("v0", "198.51.100.0/24", true, "veth")},
        // the longest prefix: the VPN's /16 inside eth0's /8
        {"10.8.3.4", std::nullopt, true, ip("wg0", "10.8.0.0/16", true, "wireguard")},
        {"10.9.3.4", std::nullopt, true, ip("eth0", "10.0.0.0/8", false, "")},
        {"172.17.0.2", std::nullopt, true, ip("docker0", "172.17.0.0/16", true, "bridge")},
        // a tunnel without a link kind is still not a network card
        {"192.168.77.9", std::nullopt, true, ip("tun0", "192.168.77.0/24", true, "")},
        // eth0's second network
        {"192.168.1.77", std::nullopt, true, ip("eth0", "192.168.1.0/24", false, "")},
        // no network holds it: the route's interface, with its first network
        {"192.0.2.9", 2u, true, ip("eth0", "10.0.0.0/8", false, "")},
        {"192.0.2.9", 8u, true, ip("eth1", "", false, "")},  // a link without IPv4
        {"192.0.2.9", 1u, true, ip("lo", "127.0.0.0/8", true, "")},
        {"192.0.2.9", 99u, false, {}},  // a link that went away meanwhile
        {"192.0.2.9", std::nullopt, false, {}},
    };
    const NetFacts facts = till();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.terminal);
        // A fresh Where for each row: where placeIp returns false, the row expects it to be left
        // at its defaults.
        Where w;
        EXPECT_EQ(placeIp(facts, ip4(c.terminal), c.routeOut, w), c.placed);
        EXPECT_EQ(w, c.where);
    }
    // equal prefixes on two links: the lower index, whatever the order read
    NetFacts twice = facts;
    // eth1 (index 8) is put in front of v2 (index 4) with the same /24, so taking the first match
    // read would give eth1.
    twice.addresses.insert(twice.addresses.begin(), {8, ip4("203.0.113.2"), 24});
    Where w;
    ASSERT_TRUE(placeIp(twice, ip4("203.0.113.50"), std::nullopt, w));
    EXPECT_EQ(w.interface, "v2");
}

// A NetSource that answers from till() and records how it is used, so a test can check the number
// of queries as well as their result. Its route is link 2, eth0, whatever address is asked.
struct FakeNet : NetSource {
    NetFacts f = till();
    int factsRead = 0;
    std::vector<uint32_t> routesAsked;
    std::optional<unsigned> route = 2;
    NetFacts facts() override {
        ++factsRead;
        return f;
    }
    std::optional<unsigned> routeOut(uint32_t address) override {
        routesAsked.push_back(address);
        return route;
    }
};

TEST(Where, IpTerminalsAskTheRouteOnlyOutsideTheLocalNetworks) {
    // A lies inside v2's /24, B in no local network, K is not an IP terminal, and C has an address
    // that cannot be parsed.
    std::vector<Terminal> ts{ipTerm("A", "203.0.113.7"), ipTerm("B", "192.0.2.9"),
                             serialTerm(Transport::Usb, "K", "ttyACM0"),
                             ipTerm("C", "not an address")};
    FakeNet net;
    describeIp(ts, net);
    // One reading of the links and addresses serves all the terminals of a call, however many have
    // an IP address.
    EXPECT_EQ(net.factsRead, 1);
    // Only B leads to a route query. A is placed by its prefix, and C has no address to ask about.
    EXPECT_EQ(net.routesAsked, std::vector<uint32_t>{ip4("192.0.2.9")});
    EXPECT_EQ(ts[0].where.interface, "v2");
    EXPECT_EQ(ts[1].where.interface, "eth0");
    EXPECT_EQ(ts[2].where, Where{});
    // An address that cannot be parsed leaves the terminal without a place and does not stop the
    // others from being described.
    EXPECT_EQ(ts[3].where, Where{});
    // no IP terminal: netlink is not asked
    std::vector<Terminal> serial{serialTerm(Transport::Rs232, "T", "/dev/ttyS3")};
    FakeNet quiet;
    describeIp(serial, quiet);
    EXPECT_EQ(quiet.factsRead, 0);
}

// Two identical adapters (same pair, no serial number) on two sockets.
std::vector<Terminal> twoAdapters() {
    // Vendor, product and interface are the same for both, so the USB path and the by-path link
    // are what tell the sockets apart. A by-id name is built from the device's identity, so two
    // such adapters compete for one name; here only Till-A has it.
    std::vector<Terminal> ts{serialTerm(Transport::Usb, "Till-A", "ttyUSB0"),
                             serialTerm(Transport::Usb, "Till-B", "ttyUSB1")};
    for (auto &t : ts) {
        t.vendor = "1a86";
        t.product = "7523";
        t.where.usbInterface = 0;
    }
    ts[0].where.usbPath = "1-1.2";
    ts[0].where.byId = {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"};
    ts[0].where.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"};
    ts[1].where.usbPath = "1-1.3";
    ts[1].where.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"};
    return ts;
}

TEST(Where, WideTableTellsIdenticalAdaptersApart) {
    auto ts = twoAdapters();
    Terminal rs = serialTerm(Transport::Rs232, "Till", "/dev/ttyS4", "", true);
    rs.where.driver = "serial8250";
    rs.where.uart = "16550A";
    // Neither driver nor UART is set, which the table below shows as "-" in LOCATION and "no UART"
    // in DETAIL.
    Terminal silentUart = serialTerm(Transport::Rs232, "Old", "/dev/ttyS5");
    Terminal lobby = ipTerm("Lobby", "203.0.113.7");
    lobby.where.interface = "v2";
    lobby.where.network = "203.0.113.0/24";
    lobby.where.isVirtual = true;
    lobby.where.kind = "veth";
    Terminal office = ipTerm("Office", "10.0.0.9");
    office.where.interface = "eth0";
    office.where.network = "10.0.0.0/8";
    ts.insert(ts.end(), {rs, silentUart, lobby, office});
    // Links are shown without their directory. A missing serial number is spelled out, whereas
    // Till-B's missing by-id link is left out. The last filled cell is not padded, so the Office
    // row, which has no detail, ends right after its network.
    EXPECT_EQ(formatTable(ts, true),
              "  TYPE   NAME    PORT/ADDRESS  ALIAS/MAC          LOCATION           DETAIL\n"
              "  usb    Till-A  ttyUSB0                          1-1.2              interface 0, "
              "no serial number, by-id usb-1a86_USB_Serial-if00-port0, by-path "
              "pci-0000:00:14.0-usb-0:1.2:1.0-port0\n"
              "  usb    Till-B  ttyUSB1                          1-1.3              interface 0, "
              "no serial number, by-path pci-0000:00:14.0-usb-0:1.3:1.0-port0\n"
              "* rs232  Till    /dev/ttyS4                       serial8250         UART 16550A\n"
              "  rs232  Old     /dev/ttyS5                       -                  no UART\n"
              "  ip     Lobby   203.0.113.7   02:00:5e:00:00:0a  v2 203.0.113.0/24  virtual, veth\n"
              "  ip     Office  10.0.0.9      02:00:5e:00:00:0a  eth0 10.0.0.0/8\n"
              "6 terminals; * = activated\n");
    // without --wide, the table of before, byte for byte
    EXPECT_EQ(formatTable(ts), formatTable(ts, false));
    EXPECT_EQ(formatTable(ts).find("LOCATION"), std::string::npos);
    // The newline directly after the port shows that empty cells at the end of a row leave no
    // trailing spaces.
    EXPECT_THAT(formatTable(ts), HasSubstr("  usb    Till-A  ttyUSB0\n"));
}

TEST(Where, DeviceTextIsMadeSafeInTheWideTable) {
    Terminal t = serialTerm(Transport::Usb, "K", "ttyUSB0");
    t.where.usbPath = "1-1";
    // ESC [2J clears the screen of a terminal that receives it. A device chooses its own serial
    // number, so the escape byte must reach the table as the four visible characters \x1b.
    t.where.serial = "A9\x1b[2J";
    auto [location, detail] = wideCells(t);
    EXPECT_EQ(location, "1-1");
    EXPECT_EQ(detail, "serial A9\\x1b[2J");
    EXPECT_THAT(formatTable({t}, true), HasSubstr("serial A9\\x1b[2J"));
}

TEST(Where, JsonCarriesWhereAsItsTransportHasIt) {
    auto ts = twoAdapters();
    ts[1].where.serial = "A9X3";
    // Whole objects are compared, so an extra or missing key fails as well. An unknown serial
    // number is null rather than absent, interface 0 stays a number, and the links keep their full
    // paths, unlike in the table.
    EXPECT_EQ(
        toJson(ts[0])["where"],
        nlohmann::json({{"usbPath", "1-1.2"},
                        {"usbInterface", 0},
                        {"serial", nullptr},
                        {"byId", {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"}},
                        {"byPath", {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"}}}));
    EXPECT_EQ(toJson(ts[1])["where"]["serial"], "A9X3");
    Terminal rs = serialTerm(Transport::Rs232, "T", "/dev/ttyS3");
    rs.where.driver = "serial8250";
    // The keys depend on the transport: an RS232 terminal has none of the USB ones, and its empty
    // UART name becomes null.
    EXPECT_EQ(toJson(rs)["where"], nlohmann::json({{"driver", "serial8250"}, {"uart", nullptr}}));
    Terminal ip = ipTerm("L", "203.0.113.7");
    ip.where.interface = "v2";
    ip.where.network = "203.0.113.0/24";
    ip.where.isVirtual = true;
    ip.where.kind = "veth";
    EXPECT_EQ(toJson(ip)["where"], nlohmann::json({{"interface", "v2"},
                                                   {"network", "203.0.113.0/24"},
                                                   {"virtual", true},
                                                   {"kind", "veth"}}));
    // every envelope says its revision, whatever it carries
    EXPECT_EQ(envelope("doctor", nlohmann::json::array())["revision"], 2);
}

}  // namespace

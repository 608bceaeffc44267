// vyn-discover end to end: where each terminal is (--wide and JSON's
// "where"), on the sandbox's two veth networks and umockdev's devices
// (discover_fixture.h).
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "discover_fixture.h"

using namespace vyn::test;
using namespace vyn::test::discover;
using ::testing::HasSubstr;

namespace {

// The line of the table that shows port.
std::string lineOf(const std::string &table, const std::string &port) {
    std::istringstream lines(table);
    for (std::string l; std::getline(lines, l);)
        if (l.find("  " + port + " ") != std::string::npos) return l;
    ADD_FAILURE() << port << " not in\n" << table;
    return {};
}

// The cells of a table's line: what stands between runs of two or more
// spaces (a cell holds single spaces at most; empty cells drop out).
std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    std::size_t i = line.find_first_not_of(" *");
    while (i != std::string::npos && i < line.size()) {
        std::size_t end = line.find("  ", i);
        out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? end : line.find_first_not_of(' ', end);
    }
    return out;
}
using Cells = std::vector<std::string>;

nlohmann::json byPort(const nlohmann::json &doc, const std::string &port) {
    for (const auto &t : doc["results"])
        if (t.value("port", "") == port || t.value("address", "") == port) return t;
    ADD_FAILURE() << port << " not in " << doc.dump();
    return nlohmann::json::object();
}

// Two CH340 adapters: the same pair, no serial number, so udev gives them one
// by-id name (the last one plugged in keeps it); only the socket tells them
// apart. A third adapter with a serial number, on its second interface.
TEST_F(DiscoverE2E, IdenticalUsbAdaptersAreToldApartByTheirSocket) {
    for (const auto &[node, location] :
         {std::pair<std::string, std::string>{"ttyUSB0", "1-1.2"}, {"ttyUSB1", "1-1.3"}}) {
        UsbSerialDevice d{"1a86", "7523", node};
        d.location = location;
        d.links = {"serial/by-path/pci-0000:00:14.0-usb-0:" + location.substr(2) + ":1.0-port0"};
        if (node == "ttyUSB1") d.links.push_back("serial/by-id/usb-1a86_USB_Serial-if00-port0");
        tb_.addUsbSerial(d);
    }
    UsbSerialDevice ftdi{"0403", "6010", "ttyUSB2", "posterm"};  // an alias: not a serial link
    ftdi.location = "2-4";
    ftdi.serial = "A9X3";
    ftdi.interfaceNumber = 1;
    ftdi.links = {"serial/by-id/usb-FTDI_Dual_RS232_A9X3-if01-port0"};
    tb_.addUsbSerial(ftdi);
    for (const auto &[node, name] : {std::pair<std::string, std::string>{"ttyUSB0", "Till-A"},
                                     {"ttyUSB1", "Till-B"},
                                     {"ttyUSB2", "Kiosk"}})
        setups_.push_back({tb_.masterFd(node), {.name = name}});
    startSerial();
    const std::vector<std::string> authorize{"--authorize", "1a86:7523", "--authorize",
                                             "0403:6010"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), authorize.begin(), authorize.end());
        return run(args);
    };

    RunResult wide = with({"usb", "--wide"});
    ASSERT_EQ(wide.exitCode, 0) << wide.err;
    EXPECT_THAT(wide.out, HasSubstr("LOCATION"));
    EXPECT_EQ(cells(lineOf(wide.out, "ttyUSB0")), (Cells{"usb", "Till-A", "ttyUSB0", "1-1.2",
                                                         "interface 0, no serial number, by-path "
                                                         "pci-0000:00:14.0-usb-0:1.2:1.0-port0"}));
    EXPECT_EQ(cells(lineOf(wide.out, "ttyUSB1")),
              (Cells{"usb", "Till-B", "ttyUSB1", "1-1.3",
                     "interface 0, no serial number, by-id usb-1a86_USB_Serial-if00-port0, "
                     "by-path pci-0000:00:14.0-usb-0:1.3:1.0-port0"}));
    EXPECT_EQ(cells(lineOf(wide.out, "ttyUSB2")),
              (Cells{"usb", "Kiosk", "ttyUSB2", "2-4",
                     "interface 1, serial A9X3, by-id usb-FTDI_Dual_RS232_A9X3-if01-port0"}));
    // without --wide: the columns of before
    RunResult plain = with({"usb"});
    EXPECT_THAT(plain.out, HasSubstr("  TYPE  NAME    PORT/ADDRESS  ALIAS/MAC\n"));
    EXPECT_EQ(plain.out.find("1-1.2"), std::string::npos);

    auto doc = json(with({"usb", "--json"}));
    EXPECT_EQ(doc["revision"], 2);
    ASSERT_EQ(doc["results"].size(), 3u);
    const auto a = byPort(doc, "ttyUSB0"), b = byPort(doc, "ttyUSB1");
    EXPECT_EQ(a["vendor"], b["vendor"]);
    EXPECT_EQ(a["product"], b["product"]);
    EXPECT_EQ(a["where"], nlohmann::json({{"usbPath", "1-1.2"},
                                          {"usbInterface", 0},
                                          {"serial", nullptr},
                                          {"byId", nlohmann::json::array()},
                                          {"byPath",
                                           {"/dev/serial/by-path/"
                                            "pci-0000:00:14.0-usb-0:1.2:1.0-port0"}}}));
    EXPECT_EQ(b["where"]["usbPath"], "1-1.3");
    EXPECT_EQ(b["where"]["byId"],
              nlohmann::json({"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"}));
    const auto k = byPort(doc, "ttyUSB2");
    EXPECT_EQ(k["where"]["serial"], "A9X3");
    EXPECT_EQ(k["where"]["usbInterface"], 1);
    EXPECT_EQ(k["where"]["byPath"], nlohmann::json::array());

    // the activated terminal carries its socket too
    auto act = json(with({"--json", "activate", "usb", "ttyUSB1"}));
    ASSERT_EQ(act["results"].size(), 1u) << act.dump();
    EXPECT_EQ(act["results"][0]["where"]["usbPath"], "1-1.3");
    // and the search in every form marks the right one of the two
    EXPECT_THAT(lineOf(with({"all", "--wide"}).out, "ttyUSB1"), HasSubstr("* usb"));
}

// A till's two networks: the answer through the second (veth) one is shown
// with that interface and network, marked virtual.
TEST_F(DiscoverE2E, IpTerminalsShowTheNetworkTheirAnswerCameThrough) {
    auto ip = ipTerminals({{"203.0.113.1", "Back-Office", {2, 0, 0, 0, 0, 0x01}},
                           {"198.51.100.20", "Lobby-20", {2, 0, 0, 0, 0, 0x20}}});
    auto doc = json(run({"ip", "--json"}));
    ASSERT_EQ(doc["results"].size(), 2u) << doc.dump();
    EXPECT_EQ(byPort(doc, "203.0.113.1")["where"], nlohmann::json({{"interface", "v2"},
                                                                   {"network", "203.0.113.0/24"},
                                                                   {"virtual", true},
                                                                   {"kind", "veth"}}));
    // its address sits on lo as a /32, but the answer is the first network's
    EXPECT_EQ(byPort(doc, "198.51.100.20")["where"]["interface"], "v0");
    EXPECT_EQ(byPort(doc, "198.51.100.20")["where"]["network"], "198.51.100.0/24");

    RunResult wide = run({"ip", "--wide"});
    ASSERT_EQ(wide.exitCode, 0) << wide.err;
    EXPECT_EQ(cells(lineOf(wide.out, "203.0.113.1")),
              (Cells{"ip", "Back-Office", "203.0.113.1", "02:00:00:00:00:01", "v2 203.0.113.0/24",
                     "virtual, veth"}));
    EXPECT_EQ(cells(lineOf(wide.out, "198.51.100.20")),
              (Cells{"ip", "Lobby-20", "198.51.100.20", "02:00:00:00:00:20", "v0 198.51.100.0/24",
                     "virtual, veth"}));

    // an activation stored as given: where is read the same way, and an
    // address no network holds nor any route reaches has none
    for (const auto &[address, interface] :
         {std::pair<std::string, nlohmann::json>{"203.0.113.77", "v2"}, {"192.0.2.50", nullptr}}) {
        auto act = json(run({"--json", "activate", "ip", "--ip", address, "--mac",
                             "02:00:00:00:00:77", "--name", "Stored"}));
        ASSERT_EQ(act["results"].size(), 1u) << act.dump();
        EXPECT_EQ(act["results"][0]["where"]["interface"], interface) << address;
    }
}

// RS232 ports: the driver of the device the tty hangs on, and the UART the
// kernel found (type 0: none, a port the driver registered without a chip).
// An Exar card's port, under a driver of its own, where only an activation
// reaches it (the search asks ttyS0 to ttyS31).
TEST_F(DiscoverE2E, Rs232PortsShowTheirDriverAndUart) {
    tb_.describeTty("ttyS3", {.driver = "serial8250", .uartType = 4});
    tb_.describeTty("ttyS4", {.driver = {}, .uartType = 24});
    tb_.describeTty("ttyS5", {.driver = {}, .uartType = 0});
    rs232(3, "Till-3");
    rs232(4, "Till-4");
    rs232(5, "Till-5");
    rs232(12, "Till-12");  // a port as the fixture made it, no type attribute
    tb_.addTty("ttyXR0", {.driver = "exar_serial", .uartType = 24});
    setups_.push_back({tb_.masterFd("ttyXR0"), {.name = "Card-0"}});
    startSerial();

    auto doc = json(run({"rs232", "--json"}));
    ASSERT_EQ(doc["results"].size(), 4u) << doc.dump();
    EXPECT_EQ(byPort(doc, "/dev/ttyS3")["where"],
              nlohmann::json({{"driver", "serial8250"}, {"uart", "16550A"}}));
    EXPECT_EQ(byPort(doc, "/dev/ttyS4")["where"],
              nlohmann::json({{"driver", "serial8250"}, {"uart", "XR17V35X"}}));
    EXPECT_EQ(byPort(doc, "/dev/ttyS5")["where"],
              nlohmann::json({{"driver", "serial8250"}, {"uart", nullptr}}));
    // the ports' shared parent is bound to serial8250; the kernel told no type
    EXPECT_EQ(byPort(doc, "/dev/ttyS12")["where"],
              nlohmann::json({{"driver", "serial8250"}, {"uart", nullptr}}));

    RunResult wide = run({"rs232", "--wide"});
    ASSERT_EQ(wide.exitCode, 0) << wide.err;
    EXPECT_EQ(cells(lineOf(wide.out, "/dev/ttyS3")),
              (Cells{"rs232", "Till-3", "/dev/ttyS3", "serial8250", "UART 16550A"}));
    EXPECT_EQ(cells(lineOf(wide.out, "/dev/ttyS4")),
              (Cells{"rs232", "Till-4", "/dev/ttyS4", "serial8250", "UART XR17V35X"}));
    EXPECT_EQ(cells(lineOf(wide.out, "/dev/ttyS12")),
              (Cells{"rs232", "Till-12", "/dev/ttyS12", "serial8250", "no UART"}));

    auto act = json(run({"--json", "activate", "rs232", "ttyS3"}));
    ASSERT_EQ(act["results"].size(), 1u) << act.dump();
    EXPECT_EQ(act["results"][0]["where"]["uart"], "16550A");
    auto card = json(run({"--json", "activate", "rs232", "ttyXR0"}));
    ASSERT_EQ(card["results"].size(), 1u) << card.dump();
    EXPECT_EQ(card["results"][0]["name"], "Card-0");
    EXPECT_EQ(card["results"][0]["where"],
              nlohmann::json({{"driver", "exar_serial"}, {"uart", "XR17V35X"}}));
}

}  // namespace

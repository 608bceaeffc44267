// Where each terminal is (Terminal::where): the choices made from what udev,
// sysfs and netlink report, kept apart from the reading so that they are
// unit-tested with plain data. Nothing here opens a port or sends a byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "results.h"

namespace vyn::cli {

// ---- serial ports ----

// The UART behind a tty from its sysfs "type" attribute (the PORT_* number of
// <linux/serial_core.h>): empty for PORT_UNKNOWN (the kernel found no UART
// there) and for a missing or unreadable attribute, the chip's usual name for
// the common types ("16550A"), "type N" for the others.
std::string uartName(const char *typeAttribute);
// The number of a usb_interface: its bInterfaceNumber attribute (hexadecimal,
// "00"), else the last part of its sysname ("1-1.2:1.0" is interface 0).
std::optional<int> usbInterfaceNumber(const char *bInterfaceNumber, const std::string &sysname);
// Of a tty's links (udev's, and those found in /dev/serial), the
// /dev/serial/by-id and /dev/serial/by-path ones put into w, each list in
// name order, each link once.
void pickSerialLinks(const std::vector<std::string> &devlinks, Where &w);

// ---- IP ----

struct LocalLink {
    unsigned index = 0;
    std::string name;
    std::string kind;  // IFLA_INFO_KIND; empty for a NIC
    bool loopback = false;
    // a link type no Ethernet or Wi-Fi card has (ARPHRD_NONE, PPP, tunnels)
    bool virtualType = false;
};
struct LocalAddress {
    unsigned index = 0;
    uint32_t address = 0;  // host order
    int prefix = 32;
};
struct NetFacts {
    std::vector<LocalLink> links;
    std::vector<LocalAddress> addresses;
};

// "203.0.113.0/24": the network of an address (host order) and prefix.
std::string networkText(uint32_t address, int prefix);
// The IP part of w for a terminal at `terminal` (host order): the
// non-loopback interface whose IPv4 network holds it (the longest prefix;
// the lowest index among equals), else the interface the route goes out of
// (routeOut), with its first network. False, w untouched, when neither.
bool placeIp(const NetFacts &facts, uint32_t terminal, std::optional<unsigned> routeOut, Where &w);

// The machine's links and routes, as netlink gives them (where_net.cpp).
class NetSource {
  public:
    virtual ~NetSource() = default;
    // Every link and IPv4 address; what cannot be read is left out.
    virtual NetFacts facts() = 0;
    // The output interface of the route to address (host order).
    virtual std::optional<unsigned> routeOut(uint32_t address) = 0;
};
std::unique_ptr<NetSource> netlinkSource();

// The IP terminals' where, from net (read once, the routes only for an
// address no local network holds).
void describeIp(std::vector<Terminal> &terminals, NetSource &net);
// Every terminal's where (USB and RS232 from udev and sysfs, IP from
// netlink), and the USB pair above each USB terminal's tty. What cannot be
// read stays empty.
void describeTerminals(std::vector<Terminal> &terminals);

}  // namespace vyn::cli

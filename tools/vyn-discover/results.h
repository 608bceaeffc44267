// What the library's answers mean to vyn-discover: result codes turned into
// messages and exit codes, records turned into terminals, searches' outcomes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "VynUtilities.h"

namespace vyn::cli {

enum class Transport { Ip, Usb, Rs232 };
const char *transportName(Transport t);

// What a library call was for; the same code means different things per call.
enum class Operation {
    SearchIp,
    SearchUsb,
    SearchRs232,
    ActivateIp,
    ActivateUsb,
    ActivateRs232,
    GetActivated,
};
Operation searchOperation(Transport t);

// Exit codes of vyn-discover. They are part of its interface (documented in
// docs/vyn-discover.md); scripts rely on them, so values never change.
enum ExitCode : int {
    kExitOk = 0,               // success, also a search that found nothing
    kExitInternal = 1,         // unexpected library result or internal failure
    kExitUsage = 2,            // bad command line
    kExitNoAnswer = 3,         // the terminal gave no usable answer (0, 3, 4)
    kExitPort = 4,             // the serial port cannot be opened or written (9, 10)
    kExitNotActivated = 5,     // no activated terminal can be read (5)
    kExitStoreWrite = 6,       // the activated-terminal file cannot be written (6)
    kExitIpSocket = 7,         // the IP search cannot set up UDP, e.g. port 65003 busy (7)
    kExitNoUdev = 8,           // the udev database is unavailable (USB search 0)
    kExitResources = 9,        // the library ran out of memory or another resource (8)
    kExitDoctorProblems = 10,  // doctor found at least one problem
};

// A library result code for an operation: a sentence for people and the exit code.
std::string resultMessage(Operation op, int code);
int exitCodeFor(Operation op, int code);

// Where a terminal is, read from udev, sysfs and netlink (where.h); each
// transport fills its own part, an empty text or none meaning not known.
struct Where {
    // USB: the usb_device above the tty ("1-1.2"), the interface's number,
    // the device's serial attribute, and udev's /dev/serial links to the tty
    std::string usbPath;
    std::optional<int> usbInterface;
    std::string serial;
    std::vector<std::string> byId, byPath;
    // RS232: the driver of the tty's parent device, and the UART the kernel
    // reports (empty: none, the port type is unknown to it)
    std::string driver, uart;
    // IP: the local interface and IPv4 network the answer came through; kind
    // is netlink's link kind (veth, bridge, tun, wireguard...)
    std::string interface, network, kind;
    bool isVirtual = false;
    bool operator==(const Where &) const = default;
};

// One terminal as the tool shows it.
struct Terminal {
    Transport transport = Transport::Ip;
    std::string name;
    std::string address;  // IP: dotted address; USB: node name; RS232: "/dev/ttySn"
    std::string mac;      // IP only
    std::string alias;    // USB only
    bool activated = false;
    int useSsl = 0;  // IP only; meaningful on the activated record
    // USB only: the pair of the USB device above the tty, when udev knows it
    std::string vendor, product;  // four lower-case hex digits each, or empty
    Where where;
    bool operator==(const Terminal &) const = default;
};

// The text of a fixed-width record field; never reads past the field, even
// when it holds no NUL.
std::string fieldText(const char *field, std::size_t width);
Terminal fromRecord(const IPDevice_t &r);
Terminal fromRecord(const SerialDevice_t &r, Transport t);

// The outcome of one search: the library's final result and what it found.
struct SearchOutcome {
    Transport transport = Transport::Ip;
    int code = VYN_OK;
    std::vector<Terminal> terminals;
    int attempts = 0;     // library calls made (more than one after result 2)
    bool gaveUp = false;  // result 2 kept coming back; see runSearch
    bool ok() const { return code == VYN_OK && !gaveUp; }
};
std::string outcomeMessage(const SearchOutcome &o);
int outcomeExitCode(const SearchOutcome &o);
// The exit code of several searches: the first failure's, in the order given.
int combinedExitCode(const std::vector<SearchOutcome> &outcomes);

}  // namespace vyn::cli

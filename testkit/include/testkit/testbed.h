// A umockdev testbed for one test: USB serial adapters with their udev
// parents, plain tty nodes such as the 32 RS232 ports, and the master side of
// each node's PTY for a simulated terminal (pty_terminal.h).
//
//   Testbed tb;                                  // checks the preload first
//   tb.addUsbSerial({"04ab", "0c1d", "ttyACM0"});
//   tb.addRs232Ports();                          // /dev/ttyS0..31, silent
//   UsbSerialDevice d{"1a86", "7523", "ttyUSB1"};
//   d.location = "1-1.3";                        // where it is plugged in
//   d.links = {"serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"};
//   tb.addUsbSerial(d);
//   PtyTerminal t(tb.masterFd("ttyACM0"), {...});
//
// Only usable in a binary registered with SERIAL (run under umockdev-wrapper).
// Every device node is a PTY; nodes absent from the testbed fall through to
// the real /dev, which is why an RS232 test defines all 32 ports.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace vyn::test {

struct UsbSerialDevice {
    UsbSerialDevice(std::string vendorId, std::string productId, std::string nodeName,
                    std::string aliasName = {})
        : vendor(std::move(vendorId)),
          product(std::move(productId)),
          node(std::move(nodeName)),
          alias(std::move(aliasName)) {}
    std::string vendor;   // "idVendor" attribute as written, e.g. "04AB"
    std::string product;  // "idProduct" attribute as written, e.g. "0c1D"
    std::string node;     // tty node name without "/dev/", e.g. "ttyACM0"
    std::string alias;    // optional udev symbolic link name ("S:"), e.g. "posterm"
    // The usb_device's sysfs name, its port path ("1-1.2": bus 1, port 1 of
    // the root hub, port 2 of the hub there); empty: "1-N", one per device.
    std::string location;
    std::string serial;       // its "serial" attribute; empty: it has none
    int interfaceNumber = 0;  // bInterfaceNumber of the tty's usb_interface
    // more udev links to the tty ("S:"), relative to /dev, e.g.
    // "serial/by-id/usb-1a86_USB_Serial-if00-port0"
    std::vector<std::string> links;
};

// An RS232 port as the kernel describes it.
struct TtyOptions {
    // the driver of the tty's parent device: the tty goes under
    // /devices/platform/DRIVER, a device bound to DRIVER ("L: driver=")
    std::string driver;
    // the tty's "type" attribute, a PORT_* number (4 = 16550A, 0 = no UART)
    std::optional<int> uartType;
};

class Testbed {
  public:
    Testbed();  // umockdev_testbed_new, then requireTestbed(); throws on failure
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // A USB device (usb_device with idVendor/idProduct), its interface and its
    // tty. Returns the tty's sysfs path. Throws on failure.
    std::string addUsbSerial(const UsbSerialDevice &dev);
    // A tty node without a USB ancestor (e.g. "ttyS3"). Returns its sysfs path.
    std::string addTty(const std::string &node, const TtyOptions &options = {});
    // The same options for a tty already added (one of addRs232Ports): its
    // type attribute, and its parent device bound to the driver (a parent it
    // shares with the other ports there: /devices/platform/serial8250).
    void describeTty(const std::string &node, const TtyOptions &options);
    // /dev/ttyS0 .. /dev/ttyS31, all as PTYs nobody answers unless a terminal
    // is attached to their master.
    void addRs232Ports();
    // Any device description in umockdev-record form. Throws on failure.
    void addFromString(const std::string &description);
    void removeDevice(const std::string &sysfsPath);

    // Master side of a node's PTY ("ttyACM0" or "/dev/ttyACM0"); owned by the
    // testbed, never close it. Throws when the node is not a PTY of the testbed.
    int masterFd(const std::string &node) const;

    UMockdevTestbed *get() const { return testbed_; }

  private:
    UMockdevTestbed *testbed_ = nullptr;
    int nextUsb_ = 1;
    int nextMinor_ = 0;
    std::set<std::string> parents_;            // sysfs paths of the devices added as parents
    std::map<std::string, std::string> ttys_;  // addTty's nodes and their sysfs paths
    void addParent(const std::string &path, const std::string &driver);
};

}  // namespace vyn::test

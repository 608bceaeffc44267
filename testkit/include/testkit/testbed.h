// A umockdev testbed for one test: USB serial adapters with their udev
// parents, plain tty nodes such as the 32 RS232 ports, and the master side of
// each node's PTY for a simulated terminal (pty_terminal.h).
//
//   Testbed tb;                                  // checks the preload first
//   tb.addUsbSerial({"04ab", "0c1d", "ttyACM0"});
//   tb.addRs232Ports();                          // /dev/ttyS0..31, silent
//   PtyTerminal t(tb.masterFd("ttyACM0"), {...});
//
// Only usable in a binary registered with SERIAL (run under umockdev-wrapper).
// Every device node is a PTY; nodes absent from the testbed fall through to
// the real /dev, which is why an RS232 test defines all 32 ports.
#pragma once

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
    std::string addTty(const std::string &node);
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
};

}  // namespace vyn::test

/*
 * Builds simulated USB and platform serial devices in a umockdev testbed by composing umockdev's
 * text descriptions and loading them. Devices get their sysfs folder from a USB location or a
 * driver name, and a shared counter keeps their device numbers apart. The paths of platform ttys
 * and their parents are remembered, so that a port can be described further after it was added.
 * Setup errors are thrown as exceptions, but a missing sandbox condition ends the process.
 */
#include "testkit/testbed.h"

#include <umockdev.h>

#include <cstdio>
#include <stdexcept>

#include "testkit/sandbox_guard.h"

namespace vyn::test {

Testbed::Testbed() {
    testbed_ = umockdev_testbed_new();
    if (!testbed_) throw std::runtime_error("umockdev_testbed_new failed");
    // Must follow the creation of the testbed, which is what sets UMOCKDEV_DIR, one of the
    // variables checked here.
    requireTestbed();
}

Testbed::~Testbed() {
    if (testbed_) g_object_unref(testbed_);
}

void Testbed::addFromString(const std::string &description) {
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
        // The message is copied because g_error_free() releases it before the throw.
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("umockdev_testbed_add_from_string: " + why);
    }
}

namespace {

// The sysfs folder of a USB device at location "B-P1.P2...": under its bus's
// root hub, in the folders of the hubs it is plugged into, as the kernel
// puts them ("usb1/1-1/1-1.2"). The hubs themselves are not devices here.
std::string usbDevicePath(const std::string &location) {
    const auto dash = location.find('-');
    // Rejects a location with no dash, no bus before it or no port after it, such as "1", "-1" and
    // "1-".
    if (dash == std::string::npos || dash == 0 || dash + 1 == location.size())
        throw std::invalid_argument("USB location '" + location + "' is not BUS-PORT[.PORT...]");
    std::string path = "/devices/pci0000:00/usb" + location.substr(0, dash);
    // Each dot closes the name of one hub folder. "2-1.4.3" adds "/2-1" and "/2-1.4", and the
    // return adds "/2-1.4.3".
    for (auto dot = location.find('.', dash); dot != std::string::npos;
         dot = location.find('.', dot + 1))
        path += "/" + location.substr(0, dot);
    return path + "/" + location;
}

}  // namespace

std::string Testbed::addUsbSerial(const UsbSerialDevice &dev) {
    // The counter moves only for devices without a location and does not look at explicit ones, so
    // a caller who mixes both must keep them distinct.
    const std::string location =
        dev.location.empty() ? "1-" + std::to_string(nextUsb_++) : dev.location;
    const std::string bus = usbDevicePath(location);
    char number[8];
    std::snprintf(number, sizeof number, "%02x", dev.interfaceNumber & 0xff);
    // The folder name has the interface number in decimal and the attribute has it as two hex
    // digits: interface 10 gives ":1.10" and "0a".
    const std::string iface =
        bus + "/" + location + ":1." + std::to_string(dev.interfaceNumber & 0xff);
    const std::string tty = iface + "/tty/" + dev.node;
    // Three blocks, parent first: the USB device, its interface and the tty. A blank line must
    // separate them, or the next P: line would fall into the previous block.
    std::string d;
    d += "P: " + bus + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    d += "A: idVendor=" + dev.vendor + "\nA: idProduct=" + dev.product + "\n";
    // With no serial number the attribute is absent, not empty.
    if (!dev.serial.empty()) d += "A: serial=" + dev.serial + "\n";
    d += "\nP: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    d += "A: bInterfaceNumber=" + std::string(number) + "\n\n";
    d += "P: " + tty + "\nN: " + dev.node + "\n";
    if (!dev.alias.empty()) d += "S: " + dev.alias + "\n";
    for (const auto &l : dev.links) d += "S: " + l + "\n";
    d += "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + dev.node + "\n";
    d += "A: dev=166:" + std::to_string(nextMinor_++) + "\n";
    addFromString(d);
    return tty;
}

std::string Testbed::addTty(const std::string &node, const TtyOptions &options) {
    const std::string parent =
        "/devices/platform/" + (options.driver.empty() ? "serial8250" : options.driver);
    // Without a driver name the path still runs through serial8250, but no parent device is
    // described there.
    if (!options.driver.empty()) addParent(parent, options.driver);
    const std::string path = parent + "/tty/" + node;
    // Lets describeTty() find the port by its node name.
    ttys_[node] = path;
    std::string d = "P: " + path + "\nN: " + node + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + node +
                    "\nA: dev=4:" + std::to_string(64 + nextMinor_++) + "\n";
    if (options.uartType) d += "A: type=" + std::to_string(*options.uartType) + "\n";
    addFromString(d);
    return path;
}

void Testbed::addParent(const std::string &path, const std::string &driver) {
    // A parent is described once. A later call for the same path changes nothing, even with
    // another driver.
    if (!parents_.insert(path).second) return;
    addFromString("P: " + path + "\nE: SUBSYSTEM=platform\nE: DRIVER=" + driver +
                  "\nL: driver=../../../bus/platform/drivers/" + driver + "\n");
}

void Testbed::describeTty(const std::string &node, const TtyOptions &options) {
    auto it = ttys_.find(node);
    if (it == ttys_.end()) throw std::invalid_argument("no tty " + node + " in the testbed");
    // Stored paths start at /devices, while this call takes the full path with /sys in front.
    if (options.uartType)
        umockdev_testbed_set_attribute(testbed_, ("/sys" + it->second).c_str(), "type",
                                       std::to_string(*options.uartType).c_str());
    // Cuts "/devices/platform/serial8250/tty/ttyS0" down to "/devices/platform/serial8250". That
    // folder is shared, so the driver applies to the other ports below it too.
    if (!options.driver.empty())
        addParent(it->second.substr(0, it->second.rfind("/tty/")), options.driver);
}

// Adds ttyS0 to ttyS31 with neither type nor driver; describeTty() can supply these for single
// ports.
void Testbed::addRs232Ports() {
    for (int i = 0; i < 32; ++i) addTty("ttyS" + std::to_string(i));
}

void Testbed::removeDevice(const std::string &sysfsPath) {
    umockdev_testbed_remove_device(testbed_, sysfsPath.c_str());
}

int Testbed::masterFd(const std::string &node) const {
    // Accepts both "ttyS0" and "/dev/ttyS0"; only a leading "/dev/" counts as the prefix.
    std::string dev = node.rfind("/dev/", 0) == 0 ? node : "/dev/" + node;
    int fd = umockdev_testbed_get_dev_fd(testbed_, dev.c_str());
    if (fd < 0) throw std::runtime_error("no PTY for " + dev + " in the testbed");
    return fd;
}

}  // namespace vyn::test

#include "testkit/testbed.h"

#include <umockdev.h>

#include <stdexcept>

#include "testkit/sandbox_guard.h"

namespace vyn::test {

Testbed::Testbed() {
    testbed_ = umockdev_testbed_new();
    if (!testbed_) throw std::runtime_error("umockdev_testbed_new failed");
    requireTestbed();
}

Testbed::~Testbed() {
    if (testbed_) g_object_unref(testbed_);
}

void Testbed::addFromString(const std::string &description) {
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("umockdev_testbed_add_from_string: " + why);
    }
}

std::string Testbed::addUsbSerial(const UsbSerialDevice &dev) {
    const std::string bus = "/devices/pci0000:00/usb1/1-" + std::to_string(nextUsb_++);
    const std::string iface = bus + "/" + bus.substr(bus.rfind('/') + 1) + ":1.0";
    const std::string tty = iface + "/tty/" + dev.node;
    std::string d;
    d += "P: " + bus + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    d += "A: idVendor=" + dev.vendor + "\nA: idProduct=" + dev.product + "\n\n";
    d += "P: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
    d += "P: " + tty + "\nN: " + dev.node + "\n";
    if (!dev.alias.empty()) d += "S: " + dev.alias + "\n";
    d += "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + dev.node + "\n";
    d += "A: dev=166:" + std::to_string(nextMinor_++) + "\n";
    addFromString(d);
    return tty;
}

std::string Testbed::addTty(const std::string &node) {
    const std::string path = "/devices/platform/serial8250/tty/" + node;
    addFromString("P: " + path + "\nN: " + node + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + node +
                  "\nA: dev=4:" + std::to_string(64 + nextMinor_++) + "\n");
    return path;
}

void Testbed::addRs232Ports() {
    for (int i = 0; i < 32; ++i) addTty("ttyS" + std::to_string(i));
}

void Testbed::removeDevice(const std::string &sysfsPath) {
    umockdev_testbed_remove_device(testbed_, sysfsPath.c_str());
}

int Testbed::masterFd(const std::string &node) const {
    std::string dev = node.rfind("/dev/", 0) == 0 ? node : "/dev/" + node;
    int fd = umockdev_testbed_get_dev_fd(testbed_, dev.c_str());
    if (fd < 0) throw std::runtime_error("no PTY for " + dev + " in the testbed");
    return fd;
}

}  // namespace vyn::test

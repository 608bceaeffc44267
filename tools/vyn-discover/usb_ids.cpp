/*
 * Looks up the USB vendor and product ids of terminals in udev and drops the terminals that
 * --device does not match. The lookup is best effort: a terminal whose tty or USB parent is not
 * found keeps the ids it had.
 */
#include <libudev.h>

#include <cctype>
#include <string>

#include "runner.h"
#include "udev_ptr.h"

namespace vyn::cli {

namespace {

// Gives an empty string for null, for a length other than four and for a non-hex character; "1A2B"
// becomes "1a2b".
std::string lowerHex(const char *v) {
    std::string s = v ? v : "";
    if (s.size() != 4) return {};
    for (char &c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

void addUsbIds(std::vector<Terminal> &terminals) {
    UdevPtr udev;
    for (auto &t : terminals) {
        if (t.transport != Transport::Usb || t.address.empty()) continue;
        // Created at the first USB terminal with an address, so other lists never open udev.
        if (!udev) udev.reset(udev_new());
        if (!udev) return;
        // Without a slash rfind gives npos, and npos + 1 is 0, so the whole address is used.
        std::string sysname = t.address.substr(t.address.rfind('/') + 1);
        UdevDevicePtr dev(
            udev_device_new_from_subsystem_sysname(udev.get(), "tty", sysname.c_str()));
        if (!dev) continue;
        // borrowed from dev, released with it
        udev_device *parent =
            udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
        if (!parent) continue;
        t.vendor = lowerHex(udev_device_get_sysattr_value(parent, "idVendor"));
        t.product = lowerHex(udev_device_get_sysattr_value(parent, "idProduct"));
    }
}

void applyDeviceFilter(const Options &o, std::vector<Terminal> &terminals) {
    if (!o.device) return;
    std::erase_if(terminals, [&](const Terminal &t) { return !o.device->matches(t); });
}

}  // namespace vyn::cli

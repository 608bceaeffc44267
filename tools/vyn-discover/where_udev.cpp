// The serial terminals' where, and their USB pair, from udev and sysfs.
#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <string>

#include "runner.h"
#include "udev_ptr.h"
#include "where.h"

namespace vyn::cli {

namespace {

std::string lowerHex(const char *v) {
    std::string s = v ? v : "";
    if (s.size() != 4) return {};
    for (char &c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string text(const char *v) { return v ? v : ""; }

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

// The links in /dev/serial/by-id and by-path that lead to node: udev's
// database has them where udev runs, but a container or a test bed may have
// only the links themselves. Compared by the file they reach (stat follows
// links and opens nothing).
void linksInDev(const std::string &node, std::vector<std::string> &links) {
    struct stat want {};
    if (stat(node.c_str(), &want) != 0) return;
    for (const char *folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        std::unique_ptr<DIR, DirClose> dir(opendir(folder));
        if (!dir) continue;
        while (const dirent *e = readdir(dir.get())) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string(folder) + "/" + e->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
                st.st_ino == want.st_ino)
                links.push_back(path);
        }
    }
}

// tty is borrowed; its parents are owned by it
void describeUsb(udev_device *tty, Terminal &t) {
    if (auto *iface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface"))
        t.where.usbInterface =
            usbInterfaceNumber(udev_device_get_sysattr_value(iface, "bInterfaceNumber"),
                               text(udev_device_get_sysname(iface)));
    if (auto *dev = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
        t.vendor = lowerHex(udev_device_get_sysattr_value(dev, "idVendor"));
        t.product = lowerHex(udev_device_get_sysattr_value(dev, "idProduct"));
        t.where.usbPath = text(udev_device_get_sysname(dev));
        t.where.serial = text(udev_device_get_sysattr_value(dev, "serial"));
        // a serial attribute of blanks (some adapters have one) tells nothing
        if (t.where.serial.find_first_not_of(" \t\n") == std::string::npos) t.where.serial.clear();
    }
    std::vector<std::string> links;
    for (auto *e = udev_device_get_devlinks_list_entry(tty); e; e = udev_list_entry_get_next(e))
        links.push_back(text(udev_list_entry_get_name(e)));
    if (const char *node = udev_device_get_devnode(tty)) linksInDev(node, links);
    pickSerialLinks(links, t.where);
}

void describeRs232(udev_device *tty, Terminal &t) {
    if (auto *parent = udev_device_get_parent(tty))
        t.where.driver = text(udev_device_get_driver(parent));
    t.where.uart = uartName(udev_device_get_sysattr_value(tty, "type"));
}

}  // namespace

void describeTerminals(std::vector<Terminal> &terminals) {
    UdevPtr udev;
    bool anyIp = false;
    for (auto &t : terminals) {
        if (t.transport == Transport::Ip) anyIp = true;
        if (t.transport == Transport::Ip || t.address.empty()) continue;
        if (!udev) udev.reset(udev_new());
        if (!udev) break;
        std::string sysname = t.address.substr(t.address.rfind('/') + 1);
        UdevDevicePtr dev(
            udev_device_new_from_subsystem_sysname(udev.get(), "tty", sysname.c_str()));
        if (!dev) continue;
        if (t.transport == Transport::Usb)
            describeUsb(dev.get(), t);
        else
            describeRs232(dev.get(), t);
    }
    if (anyIp) {
        auto net = netlinkSource();
        describeIp(terminals, *net);
    }
}

void applyDeviceFilter(const Options &o, std::vector<Terminal> &terminals) {
    if (!o.device) return;
    std::erase_if(terminals, [&](const Terminal &t) { return !o.device->matches(t); });
}

}  // namespace vyn::cli

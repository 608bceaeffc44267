// The USB terminal search: authorized tty devices from the udev database, each
// asked its name in the background.
//
// Choices where the device database or the record layout leaves a gap:
//  - A tty without a device node, or whose USB device lacks "idVendor" or
//    "idProduct", is left out: without them there is nothing to match or to ask.
//  - An alias longer than 15 characters would have to be cut, and a cut alias
//    names another node: the record gets none, and the log line
//    "Error size alias so long : %s" names the alias.
//  - More than 32 answering terminals, names over 247 characters: see
//    serial_search.h.
//  - A null size or count gives 0 before anything is looked at.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VynUtilities.h"
#include "frame/c_boundary.h"
#include "frame/log.h"
#include "local/serial_search.h"
#include "local/udev_handles.h"
#include "local/udev_rules.h"

namespace vyn::local {
namespace {

// One authorized tty whose query runs: what the search needs of it once the
// query has ended.
struct UsbCandidate {
    PendingQuery query;
    std::string port;
    std::string productId;  // lower-cased, the key of its alias rule
};

bool isAuthorized(const std::string &key) {
    if (!g_vid_pid_list) return false;
    for (const std::string &entry : *g_vid_pid_list)
        if (entry == key) return true;
    return false;
}

// The alias a rule gives the device's product, when its node opens.
std::string aliasFor(const std::string &productId) {
    auto rule = portSymb.find(productId);
    if (rule == portSymb.end() || rule->second.empty()) return {};
    const std::string &alias = rule->second;
    if (alias.size() > kMaxAliasLength) {
        LogMessage("Error size alias so long : %s", vyn::frame::LogText(alias).c_str());
        return {};
    }
    return devNodeOpens(alias) ? alias : std::string();
}

// What the walk learnt about the USB device above one sysfs directory. The
// ancestors of a device are found by shortening its path, so ttys that share
// a directory (the platform ports under one serial driver) share every
// ancestor: it is looked up for the first of them only.
struct UsbAncestor {
    bool usable = false;  // a USB device with both identifiers
    std::string vendor;   // lower-cased
    std::string product;  // lower-cased
};

UsbAncestor lookUpAncestor(udev_device *device) {
    UsbAncestor found;
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (!usb) return found;
    const char *vendorAttr = udev_device_get_sysattr_value(usb, "idVendor");
    const char *productAttr = udev_device_get_sysattr_value(usb, "idProduct");
    if (!vendorAttr || !productAttr) return found;
    found.usable = true;
    found.vendor = lowerAscii(vendorAttr);
    found.product = lowerAscii(productAttr);
    return found;
}

std::string_view directoryOf(std::string_view syspath) {
    std::size_t slash = syspath.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : syspath.substr(0, slash);
}

// Starts a query for every authorized tty as soon as it is seen, so that the
// queries overlap; they are joined only once the whole list has been walked.
void startQueries(udev *context, udev_enumerate *enumeration, std::vector<UsbCandidate> &pending) {
    std::unordered_map<std::string, UsbAncestor> ancestors;  // by sysfs directory
    for (udev_list_entry *entry = udev_enumerate_get_list_entry(enumeration); entry;
         entry = udev_list_entry_get_next(entry)) {
        const char *syspath = udev_list_entry_get_name(entry);
        if (!syspath) continue;
        const std::string directory(directoryOf(syspath));
        auto known = ancestors.find(directory);
        // A tty below a directory known to have no usable USB device is left
        // out as it would be after the lookup; nothing else is learnt from it.
        if (known != ancestors.end() && !known->second.usable) continue;
        UdevDevice device(udev_device_new_from_syspath(context, syspath));
        if (!device) continue;
        UsbAncestor unshared;
        const UsbAncestor *ancestor = &unshared;
        if (known != ancestors.end())
            ancestor = &known->second;
        else if (!directory.empty())
            ancestor = &ancestors.emplace(directory, lookUpAncestor(device.get())).first->second;
        else
            unshared = lookUpAncestor(device.get());
        if (!ancestor->usable) continue;
        if (!isAuthorized(vidPidKey(ancestor->vendor, ancestor->product))) continue;
        // Only an authorized device needs its node.
        const char *node = udev_device_get_devnode(device.get());
        if (!node) continue;

        std::string port = portNameFromNode(node);
        if (port.size() > kMaxPortLength) {
            LogMessage("Error size name so long : %s", vyn::frame::LogText(port).c_str());
            continue;
        }
        UsbCandidate candidate{PendingQuery(node), std::move(port), ancestor->product};
        if (!candidate.query.started()) continue;
        pending.push_back(std::move(candidate));
    }
}

}  // namespace

int searchUsb(SerialDevice_t *devices, unsigned int *size, int *count) {
    if (!size || !count) return VYN_ERR_GENERIC;
    Udev context(udev_new());
    if (!context) return VYN_ERR_GENERIC;

    UdevEnumerate enumeration(udev_enumerate_new(context.get()));
    if (!enumeration) return VYN_ERR_RESOURCES;
    udev_enumerate_add_match_subsystem(enumeration.get(), "tty");
    udev_enumerate_scan_devices(enumeration.get());

    const bool aliases = devices != nullptr && parseUdevRule();

    std::vector<UsbCandidate> pending;
    startQueries(context.get(), enumeration.get(), pending);

    FoundRecords found;
    for (UsbCandidate &candidate : pending) {
        std::string name;
        const int status = candidate.query.stop(name);
        // Nothing of udev is needed after the walk, but the scan holds every
        // tty with its ancestors, and freeing them takes a while. They are
        // freed once the first query has ended: an answer takes tens of
        // milliseconds, and by then the other queries have normally sent
        // their requests. So the freeing neither holds back a request nor
        // adds to the wait after the last answer.
        enumeration.reset();
        context.reset();
        if (status != VYN_OK) {
            candidate.query.release();
            continue;
        }
        LogMessage("found terminal %s", vyn::frame::LogText(name).c_str());
        if (found.full()) {
            LogMessage("Error too many terminals, %s left out",
                       vyn::frame::LogText(candidate.port).c_str());
        } else {
            std::string alias = aliases ? aliasFor(candidate.productId) : std::string();
            found.add(candidate.port, name, alias);
        }
        candidate.query.release();
    }

    const int result = copyOut(found, devices, size, count);
    if (result == VYN_OK) {
        LogMessage("found %d terminal", found.count());
        portSymb.clear();
    } else {
        LogMessage("ERROR_NOT_ENOUGH_MEMORY");
    }
    return result;
}

}  // namespace vyn::local

extern "C" int getUSBDevices(SerialDevice_t *devices, unsigned int *size, int *count) {
    return vyn::frame::cBoundary(VYN_ERR_RESOURCES,
                                 [&] { return vyn::local::searchUsb(devices, size, count); });
}

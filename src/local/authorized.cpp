// Authorized USB identifiers.
#include "local/authorized.h"

#include <cstdio>
#include <new>

#include "VynUtilities.h"
#include "frame/c_boundary.h"
#include "frame/log.h"

std::list<std::string> *g_vid_pid_list = nullptr;

namespace vyn::local {
namespace {

constexpr VidPid kDefaults[] = {
#define VYN_VID_PID(vendor, product) {vendor, product},
#include VYN_VID_PID_TABLE
#undef VYN_VID_PID
};

}  // namespace

const VidPid *defaultVidPids(std::size_t *count) {
    *count = sizeof kDefaults / sizeof kDefaults[0];
    return kDefaults;
}

std::string vidPidKey(std::string_view vendor, std::string_view product) {
    std::string key = "VID_";
    key += vendor;
    key += "&PID_";
    key += product;
    return key;
}

std::string formatVidPid(std::uint16_t vendor, std::uint16_t product) {
    char vendorText[5];
    char productText[5];
    std::snprintf(vendorText, sizeof vendorText, "%04x", static_cast<unsigned>(vendor));
    std::snprintf(productText, sizeof productText, "%04x", static_cast<unsigned>(product));
    return vidPidKey(std::string_view(vendorText, 4), std::string_view(productText, 4));
}

void createDefaultAuthorizedList() {
    g_vid_pid_list = new (std::nothrow) std::list<std::string>();
    if (!g_vid_pid_list) return;
    for (const VidPid &p : kDefaults) addAuthorizedVidPid(p.vendor, p.product);
}

void freeAuthorizedList() {
    if (!g_vid_pid_list) return;
    g_vid_pid_list->clear();
    delete g_vid_pid_list;
    g_vid_pid_list = nullptr;
}

}  // namespace vyn::local

// Out of memory the pair is not added, and the result is still VYN_OK: the
// contract has no error result for this function.
extern "C" int addAuthorizedVidPid(uint16_t vendor, uint16_t product) {
    return vyn::frame::cBoundary(VYN_OK, [&] {
        // Called outside the library's loaded life there is no list to add to.
        if (!g_vid_pid_list) return VYN_OK;
        std::string entry = vyn::local::formatVidPid(vendor, product);
        for (const std::string &e : *g_vid_pid_list)
            if (e == entry) return VYN_OK;
        LogMessage("Add Authorized VID/PID 0x%x, 0x%x", static_cast<unsigned>(vendor),
                   static_cast<unsigned>(product));
        g_vid_pid_list->push_back(std::move(entry));
        return VYN_OK;
    });
}

// The list of authorized USB vendor/product pairs behind g_vid_pid_list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

// Authorized USB identifiers ("VID_xxxx&PID_xxxx"), created by the load hook.
extern std::list<std::string> *g_vid_pid_list __attribute__((visibility("default")));

namespace vyn::local {

struct VidPid {
    std::uint16_t vendor;
    std::uint16_t product;
};

// The default pairs, in the order the load hook adds them.
const VidPid *defaultVidPids(std::size_t *count);

// The authorized-list key of a device: "VID_" vendor "&PID_" product, the
// texts as they stand (the USB search passes udev's lower-cased attributes).
std::string vidPidKey(std::string_view vendor, std::string_view product);

// The key of a pair: four lower-case hexadecimal digits each.
std::string formatVidPid(std::uint16_t vendor, std::uint16_t product);

// Creates the list and adds the defaults (load hook).
void createDefaultAuthorizedList();
// Frees every entry and the list, and nulls g_vid_pid_list (unload hook).
void freeAuthorizedList();

}  // namespace vyn::local

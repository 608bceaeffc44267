// The list of authorized USB vendor/product pairs behind g_vid_pid_list.
#pragma once

#include <cstdint>
#include <string>

namespace vyn::local {

struct VidPid {
    std::uint16_t vendor;
    std::uint16_t product;
};

// The default pairs, in the order the load hook adds them.
const VidPid *defaultVidPids(std::size_t *count);

// "VID_xxxx&PID_xxxx" with four lower-case hexadecimal digits each.
std::string formatVidPid(std::uint16_t vendor, std::uint16_t product);

// Creates the list and adds the defaults (load hook).
void createDefaultAuthorizedList();
// Frees every entry and the list, and nulls g_vid_pid_list (unload hook).
void freeAuthorizedList();

}  // namespace vyn::local

// Pieces shared by the USB and RS232 searches: the background query, the
// records found (local/found_records.h) and the pure text rules of the USB
// search.
//
// Choices where the record layout sets limits:
//  - A name longer than 247 characters is cut at 247, so Name always holds a
//    NUL-terminated text. (A stored activated name is compared with the cut
//    text; the store cannot hand back a longer one through a 248-byte buffer.)
//  - At most 32 records are kept. Every candidate is still asked (all queries
//    start before any is joined, so asking costs no time); the first 32 that
//    answer, in start order, are reported, and every further one is logged as
//    "Error too many terminals, %s left out" with its port and dropped. Size
//    and count never report more than 32 records.
#pragma once

#include <string>
#include <string_view>

#include "VynUtilities.h"
#include "local/authorized.h"
#include "local/found_records.h"
#include "serial/background.h"

namespace vyn::local {

using serial::PendingQuery;

// The node path without its first two leading components up to a "/":
// "/dev/ttyACM0" gives "ttyACM0"; a path without "/" stays whole.
inline std::string portNameFromNode(std::string_view node) {
    for (int i = 0; i < 2; ++i) {
        std::size_t slash = node.find('/');
        if (slash == std::string_view::npos) break;
        node.remove_prefix(slash + 1);
    }
    return std::string(node);
}

// ASCII lower-casing: udev attribute texts are hexadecimal digits, and the
// host's locale must not change how they compare.
inline std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int searchUsb(SerialDevice_t *devices, unsigned int *size, int *count);
int searchRs232(SerialDevice_t *devices, unsigned int *size, int *count);

}  // namespace vyn::local

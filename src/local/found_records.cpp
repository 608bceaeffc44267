/*
 * Finishes a local search by marking the activated terminal and copying the records out, and
 * probes whether a device node opens.
 */
#include "local/found_records.h"

#include <fcntl.h>
#include <unistd.h>

namespace vyn::local {

void FoundRecords::markActivated() {
    char name[248] = {};
    int type = 0;
    if (getActivatedDevice(name, sizeof name, &type) != VYN_OK || name[0] == '\0') return;
    for (int i = 0; i < count_; ++i) {
        if (std::strcmp(records_[static_cast<std::size_t>(i)].Name, name) == 0) {
            records_[static_cast<std::size_t>(i)].Activated = 1;
            return;
        }
    }
}

int copyOut(FoundRecords &found, SerialDevice_t *devices, unsigned int *size, int *count) {
    // Sizes are in bytes. With nothing found the need is 0, so any non-null array succeeds, while
    // a null one still gets the too-small result.
    if (devices && *size >= found.bytes()) {
        *count = found.count();
        // Must precede the copy, or the caller's records would lack the mark.
        found.markActivated();
        std::memcpy(devices, found.data(), found.bytes());
        return VYN_OK;
    }
    *size = found.bytes();
    *count = found.count();
    return VYN_ERR_BUFFER_TOO_SMALL;
}

bool devNodeOpens(const std::string &name) {
    const std::string path = "/dev/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace vyn::local

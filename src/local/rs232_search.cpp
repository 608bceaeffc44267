// The RS232 terminal search: /dev/ttyS0 to /dev/ttyS31, each asked its name in
// the background. No device database is consulted and nothing is logged here;
// every query logs its own outcome.
//
// A null size or count gives 0 before any port is touched. Names over 247
// characters: see serial_search.h (32 ports can never overflow the array).
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "frame/c_boundary.h"
#include "local/serial_search.h"

namespace vyn::local {

int searchRs232(SerialDevice_t *devices, unsigned int *size, int *count) {
    if (!size || !count) return VYN_ERR_GENERIC;

    FoundRecords found;
    {
        std::vector<PendingQuery> pending;
        pending.reserve(kMaxRecords);
        // All 32 queries run at once: the search costs about one query.
        for (int port = 0; port < kMaxRecords; ++port) {
            PendingQuery query("/dev/ttyS" + std::to_string(port));
            if (query.started()) pending.push_back(std::move(query));
        }
        for (PendingQuery &query : pending) {
            std::string name;
            if (query.stop(name) == VYN_OK) found.add(query.handle()->devicePath, name, {});
            query.release();
        }
    }

    return copyOut(found, devices, size, count);
}

}  // namespace vyn::local

extern "C" int getRS232Devices(SerialDevice_t *devices, unsigned int *size, int *count) {
    return vyn::frame::cBoundary(VYN_ERR_RESOURCES,
                                 [&] { return vyn::local::searchRs232(devices, size, count); });
}

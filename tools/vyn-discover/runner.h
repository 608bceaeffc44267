// The library's calls as vyn-discover makes them, behind an interface, so the
// retry on result 2 and the merging of the searches are tested with a fake.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cli.h"

namespace vyn::cli {

class Backend {
  public:
    virtual ~Backend() = default;
    virtual int ipSearch(IPDevice_t *devices, unsigned int *size, int *count) = 0;
    virtual int usbSearch(SerialDevice_t *devices, unsigned int *size, int *count) = 0;
    virtual int rs232Search(SerialDevice_t *devices, unsigned int *size, int *count) = 0;
    virtual int activateIp(const IPDevice_t *device) = 0;
    virtual int activateUsb(const char *port) = 0;
    virtual int activateRs232(const char *port) = 0;
    virtual int activated(char *name, unsigned int nameSize, int *type) = 0;
    virtual int setLogPath(const char *path, int length) = 0;
    virtual int authorize(uint16_t vendor, uint16_t product) = 0;
};

// The backend that calls libVynUtilities, loaded on first use with
// VYN_LOG_FILE set to logFile (empty: the library keeps no log). Null, with a
// reason in *error, when the library cannot be loaded.
Backend *loadLibraryBackend(const std::string &logFile, std::string *error);

struct RunLimits {
    unsigned initialRecords = 8;  // room of the first serial call
    int maxAttempts = 6;          // serial calls before giving up on result 2
    unsigned maxRecords = 4096;   // never allocate beyond this
    // The IP search reports at most its room + 5 found, a lower bound of
    // what answered: its room starts here and doubles on every result 2, up
    // to maxRecords (32 to 4096: at most eight calls).
    unsigned ipInitialRecords = 32;
    // Before each IP call after the first: the answers still on their way to
    // the call before die out (refused by the host once its socket is
    // closed) instead of taking slots of the next one. Terminals answer
    // within about 10 ms of a request; twice that.
    std::chrono::milliseconds ipSettle{20};
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// One search under the buffer contract. A serial search starts with room for
// a few records and, on result 2, calls again with the room the library
// reported (at least twice the room of the call before, should the report not
// grow), up to the limits. The IP search doubles its room instead, as above.
// Terminals found on the last successful call only.
SearchOutcome runSearch(Backend &b, Transport t, const RunLimits &limits = {});

// all: the IP search on a thread of its own while the USB and then the RS232
// search run on the calling thread (the library allows one IP and one serial
// search at the same time, not two USB searches). Outcomes in the order ip,
// usb, rs232. onDone, when set, is called as each search ends (from either
// thread).
std::vector<SearchOutcome> runAll(Backend &b, const RunLimits &limits = {},
                                  const std::function<void(Transport)> &onDone = {});

// The activated terminal: name and type code, growing the name buffer while
// the library answers 2.
struct ActivatedOutcome {
    int code = VYN_OK;
    std::string name;
    int type = -1;
};
ActivatedOutcome readActivated(Backend &b);
// Keeps the terminals that --device names (all of them without --device).
void applyDeviceFilter(const Options &o, std::vector<Terminal> &terminals);

// "usb", "rs232", "ip", or "type N" for a code the library does not write.
std::string typeName(int type);

}  // namespace vyn::cli

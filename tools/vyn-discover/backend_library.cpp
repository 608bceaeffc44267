// The only file of vyn-discover that calls libVynUtilities' terminal functions.
// The library is loaded here, with dlopen of its soname, and only for the
// commands that use it: its load hook opens (and empties) the log, so a tool
// linked against it would wipe a running host's log at every start, even for
// --help. VYN_LOG_FILE, set before the load, tells the hook which log to open.
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "runner.h"

namespace vyn::cli {

namespace {

template <class F>
bool resolve(void *lib, const char *name, F *&out) {
    out = reinterpret_cast<F *>(::dlsym(lib, name));
    return out != nullptr;
}

class LibraryBackend final : public Backend {
  public:
    bool load(std::string *error) {
        lib_ = ::dlopen(VYN_LIBRARY_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) {
            const char *why = ::dlerror();
            *error = why ? why : "cannot load " VYN_LIBRARY_SONAME;
            return false;
        }
        if (resolve(lib_, "getIPDevices", ip_) && resolve(lib_, "getUSBDevices", usb_) &&
            resolve(lib_, "getRS232Devices", rs232_) &&
            resolve(lib_, "activateIPDevice", activateIp_) &&
            resolve(lib_, "activateUSBDevice", activateUsb_) &&
            resolve(lib_, "activateRS232Device", activateRs232_) &&
            resolve(lib_, "getActivatedDevice", activated_) &&
            resolve(lib_, "setVynUtilitiesLogPath", setLogPath_) &&
            resolve(lib_, "addAuthorizedVidPid", authorize_))
            return true;
        *error = VYN_LIBRARY_SONAME " lacks a function of its interface";
        return false;
    }

    int ipSearch(IPDevice_t *d, unsigned int *s, int *c) override { return ip_(d, s, c); }
    int usbSearch(SerialDevice_t *d, unsigned int *s, int *c) override { return usb_(d, s, c); }
    int rs232Search(SerialDevice_t *d, unsigned int *s, int *c) override { return rs232_(d, s, c); }
    int activateIp(const IPDevice_t *d) override { return activateIp_(d); }
    int activateUsb(const char *p) override { return activateUsb_(p); }
    int activateRs232(const char *p) override { return activateRs232_(p); }
    int activated(char *n, unsigned int s, int *t) override { return activated_(n, s, t); }
    int setLogPath(const char *p, int l) override { return setLogPath_(p, l); }
    int authorize(uint16_t v, uint16_t p) override { return authorize_(v, p); }

  private:
    // Kept loaded until the process ends: the unload hook then closes the log.
    void *lib_ = nullptr;
    decltype(::getIPDevices) *ip_ = nullptr;
    decltype(::getUSBDevices) *usb_ = nullptr;
    decltype(::getRS232Devices) *rs232_ = nullptr;
    decltype(::activateIPDevice) *activateIp_ = nullptr;
    decltype(::activateUSBDevice) *activateUsb_ = nullptr;
    decltype(::activateRS232Device) *activateRs232_ = nullptr;
    decltype(::getActivatedDevice) *activated_ = nullptr;
    decltype(::setVynUtilitiesLogPath) *setLogPath_ = nullptr;
    decltype(::addAuthorizedVidPid) *authorize_ = nullptr;
};

}  // namespace

Backend *loadLibraryBackend(const std::string &logFile, std::string *error) {
    static LibraryBackend b;
    static bool loaded = false;
    if (loaded) return &b;
    // The log the library's load hook opens: --log FILE, or none at all.
    if (::setenv("VYN_LOG_FILE", logFile.c_str(), 1) != 0) {
        *error = "cannot set VYN_LOG_FILE";
        return nullptr;
    }
    if (!b.load(error)) return nullptr;
    loaded = true;
    return &b;
}

}  // namespace vyn::cli

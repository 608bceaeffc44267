// The only file of vyn-discover that calls libVynUtilities' terminal functions.
#include "runner.h"

namespace vyn::cli {

namespace {

class LibraryBackend final : public Backend {
  public:
    int ipSearch(IPDevice_t *d, unsigned int *s, int *c) override { return getIPDevices(d, s, c); }
    int usbSearch(SerialDevice_t *d, unsigned int *s, int *c) override {
        return getUSBDevices(d, s, c);
    }
    int rs232Search(SerialDevice_t *d, unsigned int *s, int *c) override {
        return getRS232Devices(d, s, c);
    }
    int activateIp(const IPDevice_t *d) override { return activateIPDevice(d); }
    int activateUsb(const char *p) override { return activateUSBDevice(p); }
    int activateRs232(const char *p) override { return activateRS232Device(p); }
    int activated(char *n, unsigned int s, int *t) override { return getActivatedDevice(n, s, t); }
    int setLogPath(const char *p, int l) override { return setVynUtilitiesLogPath(p, l); }
    int authorize(uint16_t v, uint16_t p) override { return addAuthorizedVidPid(v, p); }
};

}  // namespace

Backend &libraryBackend() {
    static LibraryBackend b;
    return b;
}

}  // namespace vyn::cli

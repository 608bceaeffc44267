// host.cpp: a host in C++. It lists every terminal it can reach (IP, USB,
// RS232), activates the first RS232 terminal and reads the activation back.
//
//   c++ -std=c++17 host.cpp $(pkg-config --cflags --libs vynutilities) -o host
//   vyn-testbed --ip Lobby-1 --usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1
//               --rs232 ttyS1,name=Till-1 -- ./host          (one line)
#include <VynUtilities.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SearchError : std::runtime_error {
    SearchError(const std::string &what, int code)
        : std::runtime_error(what + ": result " + std::to_string(code)) {}
};

// Room in records: 32 first, doubled on result 2 up to 4096 (the size the
// search reports is only a lower bound; a larger room also listens longer).
std::vector<IPDevice_t> findIp() {
    for (unsigned room = 32; room <= 4096; room *= 2) {
        std::vector<IPDevice_t> devices(room);
        unsigned size = room * sizeof(IPDevice_t);
        int count = 0;
        int rc = getIPDevices(devices.data(), &size, &count);
        if (rc == VYN_OK) {
            devices.resize(static_cast<std::size_t>(count));
            return devices;
        }
        if (rc != VYN_ERR_BUFFER_TOO_SMALL) throw SearchError("getIPDevices", rc);
        // let the late answers to this call die out before the next one
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw SearchError("getIPDevices", VYN_ERR_BUFFER_TOO_SMALL);
}

// Serial searches report the exact size; terminals may appear in between.
std::vector<SerialDevice_t> findSerial(const char *what,
                                       int (*search)(SerialDevice_t *, unsigned *, int *)) {
    unsigned size = 0;
    int count = 0;
    int rc = search(nullptr, &size, &count);
    for (int attempt = 0; attempt < 5 && rc == VYN_ERR_BUFFER_TOO_SMALL; ++attempt) {
        std::vector<SerialDevice_t> devices(size / sizeof(SerialDevice_t) + 1);
        size = static_cast<unsigned>(devices.size() * sizeof(SerialDevice_t));
        rc = search(devices.data(), &size, &count);
        if (rc == VYN_OK) {
            devices.resize(static_cast<std::size_t>(count));
            return devices;
        }
    }
    throw SearchError(what, rc);
}

void print(const char *kind, const std::vector<SerialDevice_t> &found) {
    for (const auto &d : found)
        std::printf("%-6s %s  %s%s%s%s\n", kind, d.Name, d.Port, d.Alias[0] ? "  alias " : "",
                    d.Alias, d.Activated ? "  *" : "");
}

}  // namespace

int main() try {
    for (const auto &d : findIp())
        std::printf("ip     %s  %s  %s%s\n", d.Name, d.AddrIP, d.AddrMAC, d.Activated ? "  *" : "");
    print("usb", findSerial("getUSBDevices", getUSBDevices));
    auto rs232 = findSerial("getRS232Devices", getRS232Devices);
    print("rs232", rs232);
    if (!rs232.empty()) {
        // an RS232 record's Port ("/dev/ttySn") is taken as it is
        int rc = activateRS232Device(rs232.front().Port);
        if (rc != VYN_OK) throw SearchError("activateRS232Device", rc);
    }
    std::string name(248, '\0');
    int type = -1;
    int rc = getActivatedDevice(name.data(), static_cast<unsigned>(name.size()), &type);
    if (rc == VYN_ERR_READ_FILE) {
        std::printf("activated: none\n");
    } else if (rc == VYN_OK) {
        std::printf("activated: %s (type %d)\n", name.c_str(), type);
    } else {
        throw SearchError("getActivatedDevice", rc);
    }
    return 0;
} catch (const std::exception &e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return 1;
}

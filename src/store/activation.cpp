// The exported writers and reader of the activated terminal.
//
// Choices where the contract leaves room (the exported functions' codes):
//  - No home: without a user-database entry for the real user id, or with an
//    entry whose home is missing or empty, the writers log "Error to write in
//    file MarquetileLinux, no home directory for user <uid>" and return 6
//    before any other effect (no directory, no exchange with a serial
//    terminal); getActivatedDevice logs "Unable to read file
//    MarquetileLinux, no home directory for user <uid>" and returns 5.
//  - The IP path limit: activateIPDevice builds its path within the same
//    512-byte limit as the IP search (a home of at most 471 characters), so
//    everything it writes can be read back there. A longer home: "Error to
//    write in file MarquetileLinux, path too long" and 6, before the
//    directory step; never a cut path.
//  - Null arguments: a null device (activateIPDevice) or port
//    (activateUSBDevice, activateRS232Device) gives 0, like
//    getActivatedDevice's null arguments; no log line, nothing touched.
//  - Record fields in bounds: the record's text fields are read only up to
//    their array size, so a record without a NUL is stored cut at the array
//    end, never overread.
//  - Refused values: a value that would not read back (";", a line break:
//    store/stored_values.h) is refused with 0 and "Error to write in file
//    MarquetileLinux, <key> holds ';' or a line break: <value>", the file
//    untouched: an IP record before any other effect, a serial port before
//    the exchange, a serial terminal's name after it.
//  - Port forms: a serial port may be given with its "/dev/" (the RS232
//    search's Port); one that leaves /dev gives 9 and "Error port leaves
//    /dev : <port>", after the directory step and without an exchange.
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "VynUtilities.h"
#include "frame/c_boundary.h"
#include "frame/log.h"
#include "serial/companion.h"
#include "store/store.h"
#include "store/stored_values.h"

namespace vyn::store {
namespace {

std::string fieldText(const char *field, std::size_t capacity) {
    return std::string(field, ::strnlen(field, capacity));
}

// The real user's home for a writer; without one the writer fails with 6.
std::optional<std::string> homeForWriting() {
    auto home = realUserHome();
    if (!home)
        LogMessage("Error to write in file MarquetileLinux, no home directory for user %u",
                   static_cast<unsigned>(::getuid()));
    return home;
}

// False, with the log line, when the value would not read back as written.
bool storable(const char *key, const std::string &value) {
    if (readsBack(value)) return true;
    LogMessage("Error to write in file MarquetileLinux, %s holds ';' or a line break: %s", key,
               vyn::frame::LogText(value).c_str());
    return false;
}

int activateIp(const IPDevice_t *device) {
    if (!device) return VYN_ERR_GENERIC;
    const std::string address = fieldText(device->AddrIP, sizeof device->AddrIP);
    const std::string mac = fieldText(device->AddrMAC, sizeof device->AddrMAC);
    const std::string name = fieldText(device->Name, sizeof device->Name);
    // Refused before anything is touched, like a null record.
    if (!storable("AddrIP", address) || !storable("AddrMAC", mac) || !storable("Name", name))
        return VYN_ERR_GENERIC;
    auto home = homeForWriting();
    if (!home) return VYN_ERR_WRITE_FILE;
    const std::string path = filePath(*home);
    if (path.size() + 1 > kFixedPathBuffer) {
        LogMessage("Error to write in file MarquetileLinux, path too long");
        return VYN_ERR_WRITE_FILE;
    }
    createProjectDirectory(*home);
    std::string line = "AddrIP=" + address + ";AddrMAC=" + mac + ";Name=" + name +
                       ";Type=3;UseSsl=" + std::to_string(device->UseSsl) + ";\n";
    if (!writeActivatedLine(path, line)) {
        LogMessage("Error to write in file MarquetileLinux");
        return VYN_ERR_WRITE_FILE;
    }
    return VYN_OK;
}

int activateSerial(const char *port, int typeCode) {
    if (!port) return VYN_ERR_GENERIC;
    auto home = homeForWriting();
    if (!home) return VYN_ERR_WRITE_FILE;
    createProjectDirectory(*home);
    const std::string path = filePath(*home);
    const std::optional<std::string> device = devicePathOfPort(port);
    if (!device) {
        LogMessage("Error port leaves /dev : %s", vyn::frame::LogText(port).c_str());
        return VYN_ERR_OPEN_PORT;  // what the open of such a path gave
    }
    if (!storable("Interface", *device)) return VYN_ERR_GENERIC;
    std::string name;
    int code = vyn::serial::getCompanionName(device->c_str(), name);
    if (code != VYN_OK) return code;  // the stored terminal stays as it was
    if (!storable("Name", name)) return VYN_ERR_GENERIC;
    std::string line =
        "Interface=" + *device + ";Name=" + name + ";Type=" + std::to_string(typeCode) + ";\n";
    if (!writeActivatedLine(path, line)) {
        LogMessage("Error to write in file MarquetileLinux");
        return VYN_ERR_WRITE_FILE;
    }
    return VYN_OK;
}

int activatedDevice(char *name, unsigned int nameSize, int *type) {
    if (!name || !type) return VYN_ERR_GENERIC;
    auto home = realUserHome();
    if (!home) {
        LogMessage("Unable to read file MarquetileLinux, no home directory for user %u",
                   static_cast<unsigned>(::getuid()));
        return VYN_ERR_READ_FILE;
    }
    auto text = readWholeFile(filePath(*home));
    if (!text) {
        LogMessage("Unable to read file MarquetileLinux, maybe file don't exists");
        return VYN_ERR_READ_FILE;
    }
    // The table is ordered by key bytes, so "Name" is always handled before
    // "Type": a name that does not fit leaves both outputs alone.
    for (const auto &[key, value] : parseKeyValues(*text)) {
        if (key == "Name") {
            if (value.size() >= nameSize) return VYN_ERR_BUFFER_TOO_SMALL;
            std::memcpy(name, value.data(), value.size());
            name[value.size()] = '\0';
        } else if (key == "Type") {
            if (auto code = parseDecimalInt(value)) *type = *code;
        }
    }
    return VYN_OK;
}

}  // namespace
}  // namespace vyn::store

extern "C" int activateIPDevice(const IPDevice_t *device) {
    return vyn::frame::cBoundary(VYN_ERR_RESOURCES, [&] { return vyn::store::activateIp(device); });
}

extern "C" int activateUSBDevice(const char *port) {
    return vyn::frame::cBoundary(VYN_ERR_RESOURCES,
                                 [&] { return vyn::store::activateSerial(port, VYN_TYPE_USB); });
}

extern "C" int activateRS232Device(const char *port) {
    return vyn::frame::cBoundary(VYN_ERR_RESOURCES,
                                 [&] { return vyn::store::activateSerial(port, VYN_TYPE_RS232); });
}

extern "C" int getActivatedDevice(char *name, unsigned int nameSize, int *type) {
    return vyn::frame::cBoundary(VYN_ERR_RESOURCES,
                                 [&] { return vyn::store::activatedDevice(name, nameSize, type); });
}

// vyn-discover's command line: the checks of single values and the parse of
// the whole line into the options of one command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "results.h"

namespace vyn::cli {

// ---- argument checks ----

struct VidPid {
    uint16_t vendor = 0;
    uint16_t product = 0;
    bool operator==(const VidPid &) const = default;
};
// "ffe1:0001", "0xFFE1:0x0001"; 1 to 4 hex digits each.
std::optional<VidPid> parseVidPid(std::string_view text);

// A port as a search shows it ("/dev/ttyS3", "ttyACM0", "/dev/serial/by-id/x")
// becomes the name the library takes, relative to /dev. Refused: empty names,
// "." and ".." components (they would leave /dev), control characters and
// names above kMaxPortName. On refusal, why says so.
constexpr std::size_t kMaxPortName = 255;
std::optional<std::string> normalizePort(std::string_view text, std::string &why);

// Values for activate ip; each false gives why.
bool checkIpv4(std::string_view text, std::string &why);
// Accepts aa:bb:cc:dd:ee:ff and aa-bb-..., either case; gives the library's
// lower-case colon form.
std::optional<std::string> normalizeMac(std::string_view text, std::string &why);
// At most 247 bytes, no ';' (the activated-terminal file ends a value at the
// first ';', so the terminal would not read back), no control characters.
bool checkTerminalName(std::string_view text, std::string &why);

// ---- the command line ----

enum class Command {
    Ip,
    Usb,
    Rs232,
    All,
    ActivateIp,
    ActivateUsb,
    ActivateRs232,
    Activated,
    Doctor,
    Pairs,
    Watch
};
// "ip", "activate usb", ...: the name in the envelope and in messages.
std::string commandName(Command c);

// --device: like lsusb -d, a USB pair "VID:PID", "VID:" or ":PID", or a port or
// address as the searches show it ("ttyACM0", "/dev/ttyS3", "198.51.100.10").
struct DeviceFilter {
    std::optional<uint16_t> vendor, product;
    std::string port;  // empty for a pair filter
    bool matches(const Terminal &t) const;
};
std::optional<DeviceFilter> parseDeviceFilter(std::string_view text);

struct Options {
    Command command = Command::All;
    bool json = false;
    bool wide = false;  // the table's where columns
    std::vector<VidPid> authorize;
    std::string logFile;  // empty: the library's default log
    std::optional<DeviceFilter> device;
    // activate ip
    std::string ip, mac, name;
    int ssl = 0;
    // activate usb / rs232: the name relative to /dev
    std::string port;
    // watch: seconds between IP searches
    double interval = 2.0;
    // progress on standard error; main turns it off when stderr is not a tty
    bool progress = true;
};

struct ParseResult {
    std::optional<Options> options;  // set when the command should run
    int exitCode = kExitOk;          // otherwise: exit with this
    std::string out;                 // text for stdout (help)
    std::string err;                 // text for stderr (errors)
};
// The tool's own version (the project's), which --version prints.
const char *toolVersion();
ParseResult parseArguments(int argc, const char *const *argv);

}  // namespace vyn::cli

// The pure parts of vyn-discover: argument parsing, the library's result codes
// turned into messages and exit codes, records turned into rows, and the table
// and JSON forms of the output. Nothing here calls the library or the system,
// so all of it is unit-tested without a search.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VynUtilities.h"

namespace vyn::cli {

enum class Transport { Ip, Usb, Rs232 };
const char *transportName(Transport t);

// What a library call was for; the same code means different things per call.
enum class Operation {
    SearchIp,
    SearchUsb,
    SearchRs232,
    ActivateIp,
    ActivateUsb,
    ActivateRs232,
    GetActivated,
};
Operation searchOperation(Transport t);

// Exit codes of vyn-discover. They are part of its interface (documented in
// docs/vyn-discover.md); scripts rely on them, so values never change.
enum ExitCode : int {
    kExitOk = 0,               // success, also a search that found nothing
    kExitInternal = 1,         // unexpected library result or internal failure
    kExitUsage = 2,            // bad command line
    kExitNoAnswer = 3,         // the terminal gave no usable answer (0, 3, 4)
    kExitPort = 4,             // the serial port cannot be opened or written (9, 10)
    kExitNotActivated = 5,     // no activated terminal can be read (5)
    kExitStoreWrite = 6,       // the activated-terminal file cannot be written (6)
    kExitIpSocket = 7,         // the IP search cannot set up UDP, e.g. port 65003 busy (7)
    kExitNoUdev = 8,           // the udev database is unavailable (USB search 0)
    kExitResources = 9,        // the library ran out of memory or another resource (8)
    kExitDoctorProblems = 10,  // doctor found at least one problem
};

// A library result code for an operation: a sentence for people and the exit code.
std::string resultMessage(Operation op, int code);
int exitCodeFor(Operation op, int code);

// One terminal as the tool shows it.
struct Terminal {
    Transport transport = Transport::Ip;
    std::string name;
    std::string address;  // IP: dotted address; USB: node name; RS232: "/dev/ttySn"
    std::string mac;      // IP only
    std::string alias;    // USB only
    bool activated = false;
    int useSsl = 0;  // IP only; meaningful on the activated record
    // USB only: the pair of the USB device above the tty, when udev knows it
    std::string vendor, product;  // four lower-case hex digits each, or empty
    bool operator==(const Terminal &) const = default;
};

// The text of a fixed-width record field; never reads past the field, even
// when it holds no NUL.
std::string fieldText(const char *field, std::size_t width);
Terminal fromRecord(const IPDevice_t &r);
Terminal fromRecord(const SerialDevice_t &r, Transport t);

// The outcome of one search: the library's final result and what it found.
struct SearchOutcome {
    Transport transport = Transport::Ip;
    int code = VYN_OK;
    std::vector<Terminal> terminals;
    int attempts = 0;     // library calls made (more than one after result 2)
    bool gaveUp = false;  // result 2 kept coming back; see runSearch
    bool ok() const { return code == VYN_OK && !gaveUp; }
};
std::string outcomeMessage(const SearchOutcome &o);
int outcomeExitCode(const SearchOutcome &o);
// The exit code of several searches: the first failure's, in the order given.
int combinedExitCode(const std::vector<SearchOutcome> &outcomes);

// Terminal-safe text: control characters (C0, DEL, C1) and invalid UTF-8
// bytes become \xNN, so a terminal's name cannot drive the user's terminal.
std::string printable(std::string_view text);
// Columns a printable() text takes (code points; every text here is printable()).
std::size_t displayWidth(std::string_view printableText);

// The aligned table for people, with the activated terminal marked "*".
std::string formatTable(const std::vector<Terminal> &terminals);
// The same as JSON (invalid UTF-8 replaced when it is dumped).
nlohmann::json toJson(const Terminal &t);
std::string dumpJson(const nlohmann::json &j);
// The same on one line (watch's envelopes, one per line).
std::string dumpJsonLine(const nlohmann::json &j);

// ---- the JSON envelope ----
// Every --json output is one envelope (watch: one per round, one per line):
//   {"schema": 1, "command": "ip", "results": [...], "errors": [...]}
// described by vyn-discover.schema.json. A change of its shape is a new version.
constexpr int kJsonSchemaVersion = 1;
// command empty: not known (a usage error before the command); null in JSON.
nlohmann::json envelope(const std::string &command, nlohmann::json results,
                        nlohmann::json errors = nlohmann::json::array());
// One entry of "errors". source: "usage", "ip", "usb", "rs232", "library" or
// "system"; code: the library's result, or none when the library was not asked.
nlohmann::json errorJson(const std::string &source, std::optional<int> code, int exit,
                         const std::string &message);
// The searches' terminals as results, their failures as errors.
nlohmann::json searchJson(const std::string &command, const std::vector<SearchOutcome> &outcomes);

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

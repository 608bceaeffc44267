// What vyn-testbed sets up: the terminals of each kind and the files around
// them, read from the command line and from small files of the same options.
#pragma once

#include <string>
#include <vector>

namespace vyn::testbed {

struct IpTerminalSpec {
    std::string name;
    std::string from;  // reply source address; empty: the next one of 198.51.100.10..
    std::string mac;   // as vyn-terminal-sim takes it; empty: a MAC derived from the index
    std::string delayMs;
    std::string fault;
    bool silent = false;
};

struct UsbTerminalSpec {
    std::string vendor;   // four hex digits as written, e.g. "04ab"
    std::string product;  // e.g. "0c1d"
    std::string port;     // node without "/dev/", e.g. "ttyACM0"
    std::string alias;    // udev symbolic link with its rule; empty: none
    std::string name;
    std::string location;  // USB port path ("1-1.2"); empty: one of its own
    std::string serial;    // the device's serial number; empty: it has none
};

struct Rs232TerminalSpec {
    int port = 0;  // n of /dev/ttySn
    std::string name;
};

struct Config {
    std::vector<IpTerminalSpec> ip;
    std::vector<UsbTerminalSpec> usb;
    std::vector<Rs232TerminalSpec> rs232;
    std::string activatedFile;  // copied to the activated-terminal file; empty: none
    std::string workdir;        // the folder the command starts in; empty: the current one
    bool cleanHome = false;     // an empty home instead of an overlay of the real one
    bool quiet = false;
    std::vector<std::string> command;
};

// umockdev's preload tracks at most 50 descriptors per process: the 32 RS232
// ports a search holds open at once, plus 16 USB ports, stay below it.
constexpr std::size_t kMaxUsb = 16;
// Reply sources on lo: 198.51.100.10 .. 198.51.100.209.
constexpr std::size_t kMaxIpSources = 200;

// Applies one option ("ip", "usb", "rs232", "activated", "workdir", "config",
// "clean-home", "quiet")
// with its value; false with *error set when it is not valid.
bool applyOption(Config &config, const std::string &option, const std::string &value,
                 std::string *error, int depth = 0);
// The command line: options, then "--" and the command.
bool parseCommandLine(int argc, char **argv, Config &config, std::string *error);
void printUsage();

}  // namespace vyn::testbed

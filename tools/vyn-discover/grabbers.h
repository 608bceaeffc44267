// Programs that grab a terminal's USB port as soon as it is plugged in:
// ModemManager (it probes every tty whose udev properties lack
// ID_MM_DEVICE_IGNORE=1) and brltty (its udev rules start it for the USB
// devices they name, and it claims them as braille displays). Seen from the
// files they install, their udev rules and /proc, through GrabberFiles;
// judged by pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace vyn::cli {

class GrabberFiles {
  public:
    virtual ~GrabberFiles() = default;
    virtual bool exists(const std::string &path) = 0;
    virtual std::vector<std::string> list(const std::string &dir) = 0;  // names, unsorted
    virtual std::optional<std::string> read(const std::string &path) = 0;
    virtual std::vector<long> running(const std::string &command) = 0;  // by /proc/<pid>/comm
};
GrabberFiles &systemGrabberFiles();

struct RulesFile {
    std::string path;
    std::vector<VidPid> pairs;  // the USB pairs it names
};

struct GrabberFact {
    std::string installed;         // the first file of it found; empty: none
    std::vector<long> running;     // its processes
    std::vector<RulesFile> rules;  // brltty: its udev rules files in force
    bool present() const { return !installed.empty() || !running.empty() || !rules.empty(); }
};

struct GrabberFacts {
    GrabberFact modemManager, brltty;
};
GrabberFacts detectGrabbers(GrabberFiles &files);

// The USB pairs a brltty rules file names: ENV{PRODUCT}=="vvvv/pppp/*" (the
// USB device's PRODUCT: hexadecimal without leading zeros) and
// ATTRS{idVendor}=="vvvv", ATTRS{idProduct}=="pppp" on one line.
std::vector<VidPid> parseBrlttyPairs(std::string_view rules);

}  // namespace vyn::cli

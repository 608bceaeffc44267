// vyn-discover watch: a USB search at start and after every tty event of the
// udev monitor, an IP search every interval, and a line for each terminal that
// appears or disappears, until SIGINT or SIGTERM. RS232 ports do not come and
// go, so they are not watched.
#pragma once

#include <vector>

#include "cli.h"
#include "runner.h"

namespace vyn::cli {

struct Change {
    bool added = true;
    Terminal terminal;
};

// Terminals are the same when transport, port/address and name agree; a
// change of the activated mark alone is no change.
std::vector<Change> diffTerminals(const std::vector<Terminal> &before,
                                  const std::vector<Terminal> &after);
std::string formatChange(const Change &c);  // "+ usb  T1  ttyACM0  posterm"
nlohmann::json changeJson(const Change &c);

int runWatch(Backend &b, const Options &o);

}  // namespace vyn::cli

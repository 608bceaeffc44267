// vyn-discover doctor: what stops a search from working on this machine, and
// the fix for each. The facts are gathered by a thin probe (doctor_probe.cpp)
// that only stats device nodes and asks access(2) about them: it never opens
// a serial port. Judging the facts is pure and unit-tested.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vyn::cli {

struct NodeFact {
    std::string path;
    unsigned gid = 0;
    std::string group;        // name of gid, or its number when it has none
    bool accessible = false;  // access(path, R_OK | W_OK) succeeded
};

struct DoctorFacts {
    std::string user;                              // name of the real user
    bool root = false;                             // effective uid 0
    std::vector<unsigned> groups;                  // effective and supplementary gids
    std::vector<NodeFact> nodes;                   // existing /dev/ttyS* and USB tty nodes
    int replyPortErrno = 0;                        // binding UDP 65003: 0 or the errno
    std::vector<std::string> broadcastInterfaces;  // IPv4, not loopback, with a broadcast address
    std::string modemManager;                      // where ModemManager was seen; empty: not seen
};

struct Finding {
    std::string check;  // short key: "tty-group", "tty-access", "reply-port", "ipv4-broadcast",
                        // "modemmanager"
    bool problem = false;
    std::string detail;  // what was found
    std::string fix;     // what to do; empty when there is no problem
};

std::vector<Finding> judge(const DoctorFacts &facts);
std::string formatFindings(const std::vector<Finding> &findings);
nlohmann::json findingsJson(const std::vector<Finding> &findings);

// The system probe. The reply port is bound and released at once.
DoctorFacts gatherFacts();

}  // namespace vyn::cli

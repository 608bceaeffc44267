// vyn-discover doctor: what stops a search from working on this machine, and
// the fix for each. The facts are gathered by a thin probe (doctor_probe.cpp)
// that only stats device nodes and asks access(2) about them: it never opens
// a serial port. Judging the facts is pure and unit-tested.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"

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
// The findings as the results of the JSON envelope.
nlohmann::json findingsJson(const std::vector<Finding> &findings);

// ---- the authorized pairs and the udev rules file ----

// The name the rules file is installed under.
constexpr const char *kRulesFileName = "60-vynutilities.rules";

struct PairInForce {
    VidPid pair;
    std::string source;    // "default" (built into the library) or "--authorize"
    bool inRules = false;  // the installed rules file names it
};

struct RulesFact {
    std::string path;           // the rules file udev reads; empty: none installed
    std::vector<VidPid> pairs;  // the pairs its lines name
};

// The pairs a search of this run accepts: the library's defaults, then the
// --authorize pairs not among them, each marked when the rules file has it.
std::vector<PairInForce> pairsInForce(const std::vector<VidPid> &authorized,
                                      const RulesFact &rules);
// The pairs of ATTRS{idVendor}=="xxxx", ATTRS{idProduct}=="yyyy" lines.
std::vector<VidPid> parseRulesPairs(std::istream &in);
std::string formatPairs(const std::vector<PairInForce> &pairs, const RulesFact &rules);
nlohmann::json pairsJson(const std::vector<PairInForce> &pairs);
std::string hex4(uint16_t v);

// The rules file in udev's directories (/etc/udev/rules.d first, as udev reads them).
RulesFact findRulesFile();

// The system probe. The reply port is bound and released at once.
DoctorFacts gatherFacts();

}  // namespace vyn::cli

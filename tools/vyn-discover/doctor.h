// vyn-discover doctor: what stops a search from working on this machine, and
// the fix for each. The facts are gathered by a thin probe (doctor_probe.cpp):
// it stats device nodes and asks access(2) about them, and opens a serial port
// only to probe a USB tty of an authorized pair (TtyProbe below): opened to
// see whether another program holds it, and asked "ATI\r" only when none
// does. Judging the facts is pure and unit-tested.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "grabbers.h"
#include "holders.h"
#include "serial/exchange.h"

namespace vyn::cli {

struct NodeFact {
    std::string path;
    unsigned gid = 0;
    std::string group;        // name of gid, or its number when it has none
    bool accessible = false;  // access(path, R_OK | W_OK) succeeded
};

// ---- the USB ttys, one verdict each ----

struct UsbTty {
    std::string node;             // "/dev/ttyACM0"
    std::string vendor, product;  // hex4 of the USB device above it; empty when unknown
    bool mmIgnore = false;        // udev gives it ID_MM_DEVICE_IGNORE=1: ModemManager leaves it
};

enum class TtyVerdict {
    Listed,         // authorized, free, and answered "ATI\r" with a name: a search lists it
    NotAuthorized,  // its pair is not among the authorized pairs: never asked
    NoPermission,   // opening it fails with EACCES or EPERM
    Busy,           // the open fails with EBUSY, or another process holds it: never asked
    NoAnswer,       // asked, and no name came back in the time a search waits
    CannotOpen,     // opening it fails otherwise (errno in TtyFact)
};
const char *verdictName(TtyVerdict v);  // "listed", "not-authorized", ...

struct TtyFact {
    UsbTty tty;
    TtyVerdict verdict = TtyVerdict::NoAnswer;
    int error = 0;     // errno of a failed open
    std::string name;  // Listed: the name it answered
    std::string held;  // Busy after the open: how the probe saw it held ("flock", "lock file")
    std::optional<Holder> holder;  // Busy: who holds it, when it can be told
};

// What the doctor does to a tty, behind an interface so that the verdicts
// that need a machine state (no permission, busy) are tested with a fake.
class TtyProbe {
  public:
    virtual ~TtyProbe() = default;
    virtual std::vector<UsbTty> usbTtys() = 0;
    // Whether a UUCP lock file of a live process other than this one holds
    // the node. Looked at before the open, as the library does: opening a
    // port raises its modem lines, which some devices answer by a reset.
    virtual bool lockFileHolds(const std::string &node) = 0;
    // A descriptor, or -errno. Opened without becoming the controlling tty,
    // non-blocking, and exclusive (TIOCEXCL) while the doctor holds it.
    virtual int open(const std::string &node) = 0;
    // Whether another program holds the open node by the conventions of
    // serial programs: "flock" (our flock(2) is refused), or empty. When it
    // is free, the doctor keeps its own flock on it until the close, as a
    // search does while it asks. One that holds it exclusively (TIOCEXCL)
    // already failed the open.
    virtual std::string holder(const std::string &node, int fd) = 0;
    // Sends "ATI\r" as a search does, with the port's settings restored
    // after, and gives what came back within the time a search waits.
    virtual std::string ask(int fd) = 0;
    virtual void close(int fd) = 0;
};

// One verdict per USB tty, in the order the probe lists them. Only ttys of
// authorized pairs are opened; only free ones are asked.
std::vector<TtyFact> assessUsbTtys(TtyProbe &probe, const std::vector<VidPid> &authorized);
// Names the holders of the busy ones, in one look at the machine for all.
void nameHolders(HolderSystem &sys, std::vector<TtyFact> &ttys);
// The name in a reply to "ATI\r" (CR and LF dropped, up to "OK"): the
// library's own cleanup, so that it is the name a search reads.
inline std::string replyName(std::string_view reply) {
    return vyn::serial::extractCompanionName(reply);
}

// ---- the library's log and the firewall ----

struct LogFact {
    bool envSet = false;   // VYN_LOG_FILE is set
    std::string envValue;  // its value
    enum Kind { Absent, Own, Foreign, NotAFile, Unknown } kind = Absent;
    unsigned owner = 0;     // Foreign: the owner's uid
    std::string ownerName;  // and name
    int error = 0;          // Unknown: errno of lstat
};

struct FirewallFact {
    enum Kind { Read, NoTool, NeedsRoot, Failed } kind = NoTool;
    std::string tool;                   // "nft"
    std::vector<std::string> policies;  // input chains: "inet filter input: drop"
    std::vector<std::string> rules;     // rules naming UDP port 65003, as "table chain: verdict"
    bool drops = false;                 // a policy or rule drops or rejects UDP to 65003
    std::string dropChain;              // the first chain that drops it: "inet filter input"
};
// Reads `nft -j list ruleset` output: the input hooks' policies and the rules
// that match UDP destination port 65003 (a value, set or range holding it).
FirewallFact parseNftRuleset(const std::string &json);

struct DoctorFacts {
    std::string user;                              // name of the real user
    bool root = false;                             // effective uid 0
    std::vector<unsigned> groups;                  // effective and supplementary gids
    std::vector<NodeFact> nodes;                   // existing /dev/ttyS* and USB tty nodes
    int replyPortErrno = 0;                        // binding UDP 65003: 0 or the errno
    std::vector<std::string> broadcastInterfaces;  // IPv4, not loopback, with a broadcast address
    GrabberFacts grabbers;                         // ModemManager and brltty
    std::vector<TtyFact> usbTtys;                  // one verdict per USB tty
    std::vector<VidPid> authorized;                // the pairs in force (--authorize included)
    bool rulesInstalled = false;                   // the udev rules file
    std::string rulesPath;
    std::optional<LogFact> log;  // the library's default log
    std::optional<FirewallFact> firewall;
};

struct Finding {
    std::string check;  // short key: "tty-group", "tty-access", "reply-port", "ipv4-broadcast",
                        // "modemmanager", "brltty", "usb-tty", "udev-rules", "log", "firewall"
    bool problem = false;
    std::string detail;              // what was found
    std::string fix;                 // what to do; empty when there is no problem
    std::string subject{};           // what it is about (a tty node), or empty
    std::string verdict{};           // usb-tty: the verdict's key
    std::optional<Holder> holder{};  // usb-tty busy: who holds it
};

std::vector<Finding> judge(const DoctorFacts &facts);
// The "modemmanager" and "brltty" findings (doctor_grabbers.cpp).
void judgeGrabbers(const DoctorFacts &facts, std::vector<Finding> &out);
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
// authorized: the --authorize pairs of this run.
DoctorFacts gatherFacts(const std::vector<VidPid> &authorized = {});
// The probe of the machine's ttys.
TtyProbe &systemTtyProbe();

}  // namespace vyn::cli

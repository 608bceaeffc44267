/*
 * Works out why a search may miss a terminal and reports it as findings. assessUsbTtys tries each
 * USB tty through a TtyProbe and gives it a verdict, and nameHolders then adds who holds the busy
 * ones, so it has to run second. judge uses no probe: it turns a DoctorFacts into findings, each
 * with a detail and, for a problem, a fix. formatFindings and findingsJson print that one list as
 * text or JSON. Strings from the system pass through printable before they enter a message.
 */
#include "doctor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "cli.h"

namespace vyn::cli {

namespace {

std::string listPaths(const std::vector<std::string> &paths) {
    std::string out;
    // Long lists are cut after four: six paths show the first four and " and 2 more".
    const std::size_t shown = std::min<std::size_t>(paths.size(), 4);
    for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + printable(paths[i]);
    if (paths.size() > shown) out += " and " + std::to_string(paths.size() - shown) + " more";
    return out;
}

}  // namespace

const char *verdictName(TtyVerdict v) {
    // These words reach the JSON output as a finding's verdict, so changing one changes what
    // programs read there.
    switch (v) {
        case TtyVerdict::Listed:
            return "listed";
        case TtyVerdict::NotAuthorized:
            return "not-authorized";
        case TtyVerdict::NoPermission:
            return "no-permission";
        case TtyVerdict::Busy:
            return "busy";
        case TtyVerdict::NoAnswer:
            return "no-answer";
        case TtyVerdict::CannotOpen:
            return "cannot-open";
    }
    return "?";
}

// Goes from the mildest check to the most intrusive one and stops at the first that settles the
// verdict. An unauthorized or locked port is never opened, and a held one is never asked.
std::vector<TtyFact> assessUsbTtys(TtyProbe &probe, const std::vector<VidPid> &authorized) {
    std::vector<TtyFact> out;
    for (const auto &tty : probe.usbTtys()) {
        TtyFact f;
        f.tty = tty;
        // A tty without a vendor gives text such as ":0c1d", which parseVidPid refuses, so it
        // counts as not authorized.
        auto pair = parseVidPid(tty.vendor + ":" + tty.product);
        if (!pair || std::find(authorized.begin(), authorized.end(), *pair) == authorized.end()) {
            f.verdict = TtyVerdict::NotAuthorized;
            out.push_back(std::move(f));
            continue;
        }
        // Checked before the open, so that a port claimed by a lock file is left untouched.
        if (probe.lockFileHolds(tty.node)) {
            f.held = "lock file";
            f.verdict = TtyVerdict::Busy;
            out.push_back(std::move(f));
            continue;
        }
        int fd = probe.open(tty.node);
        // A negative result is the negated errno: -13 becomes error 13, EACCES on Linux, and so
        // NoPermission.
        if (fd < 0) {
            f.error = -fd;
            // EBUSY from the open means exclusive use. held stays empty in that case, and both
            // nameHolders and judgeUsbTtys read a busy port with an empty held as exactly this.
            f.verdict = f.error == EACCES || f.error == EPERM ? TtyVerdict::NoPermission
                        : f.error == EBUSY                    ? TtyVerdict::Busy
                                                              : TtyVerdict::CannotOpen;
            out.push_back(std::move(f));
            continue;
        }
        // Some holders show only once the port is open, so this test needs fd and follows the
        // open.
        f.held = probe.holder(tty.node, fd);
        if (!f.held.empty()) {
            // its settings are another program's: leave them alone
            f.verdict = TtyVerdict::Busy;
        } else {
            // Reached only when nobody holds the port. An empty name covers silence as well as a
            // reply in which replyName finds no name.
            f.name = replyName(probe.ask(fd));
            f.verdict = f.name.empty() ? TtyVerdict::NoAnswer : TtyVerdict::Listed;
        }
        // Both branches above meet here, so a descriptor that was opened is closed whatever the
        // verdict.
        probe.close(fd);
        out.push_back(std::move(f));
    }
    return out;
}

// Fills in holder for the busy ports. All of them go into one findHolders call, and the answers
// are matched back by node path.
void nameHolders(HolderSystem &sys, std::vector<TtyFact> &ttys) {
    // What is already known goes along with each node: "flock" becomes Flock, an empty held, left
    // by an open that failed with EBUSY, becomes Exclusive, and other kinds such as "lock file"
    // tell nothing more.
    std::vector<HolderQuery> busy;
    for (const auto &t : ttys)
        if (t.verdict == TtyVerdict::Busy)
            busy.push_back({t.tty.node, t.held == "flock" ? Known::Flock
                                        : t.held.empty()  ? Known::Exclusive
                                                          : Known::Nothing});
    // Without a busy port the search for holders is skipped altogether.
    if (busy.empty()) return;
    auto holders = findHolders(sys, busy);
    for (auto &t : ttys) {
        // A port whose holder was not found keeps holder unset; the report then falls back on the
        // kind of hold.
        auto it = holders.find(t.tty.node);
        if (t.verdict == TtyVerdict::Busy && it != holders.end()) t.holder = it->second;
    }
}

namespace {

// Builds a finding from its text parts. Subject and verdict may be left out, and findingsJson then
// omits their keys; holder is not set here.
Finding finding(std::string check, bool problem, std::string detail, std::string fix = {},
                std::string subject = {}, std::string verdict = {}) {
    Finding f;
    f.check = std::move(check);
    f.problem = problem;
    f.detail = std::move(detail);
    f.fix = std::move(fix);
    f.subject = std::move(subject);
    f.verdict = std::move(verdict);
    return f;
}

void judgeUsbTtys(const DoctorFacts &f, std::vector<Finding> &out) {
    for (const auto &t : f.usbTtys) {
        // For the messages only. The subject of each finding takes the raw t.tty.node, so a
        // program reading the JSON gets the real path.
        const std::string node = printable(t.tty.node);
        const std::string pair = t.tty.vendor.empty()
                                     ? std::string("of an unknown pair")
                                     : printable(t.tty.vendor) + ":" + printable(t.tty.product);
        const std::string key = verdictName(t.verdict);
        switch (t.verdict) {
            case TtyVerdict::Listed:
                out.push_back(finding("usb-tty", false,
                                      node + " (" + pair + ") answers as " + printable(t.name) +
                                          ": a USB search lists it",
                                      "", t.tty.node, key));
                break;
            case TtyVerdict::NotAuthorized:
                // With known ids, pair is also the argument in the suggested command, so it must
                // keep the VID:PID form parseVidPid reads. Without a vendor there is nothing to
                // authorize, and the fix says so.
                out.push_back(finding(
                    "usb-tty", true,
                    node + " (" + pair + ") is not of an authorized pair: the USB search skips it",
                    t.tty.vendor.empty()
                        ? std::string(
                              "udev gives no vendor/product for it; it cannot be authorized")
                        : "vyn-discover --authorize " + pair +
                              " usb (a host calls addAuthorizedVidPid(0x" +
                              printable(t.tty.vendor) + ", 0x" + printable(t.tty.product) + "))",
                    t.tty.node, key));
                break;
            case TtyVerdict::NoPermission:
                out.push_back(finding(
                    "usb-tty", true, node + " (" + pair + ") cannot be opened: no permission",
                    "join the group that owns " + node +
                        " (see tty-group), or install the udev rules file " + kRulesFileName,
                    t.tty.node, key));
                break;
            case TtyVerdict::Busy:
                // The detail takes the best information there is: the holder itself, else
                // exclusive use when held is empty, else the kind of hold, as in "by a flock". The
                // fix names a process only if visible() holds, and it is that test which guards
                // the use of pid; otherwise fuser is suggested.
                out.push_back(finding(
                    "usb-tty", true,
                    node + " (" + pair + ") is busy: " +
                        (t.holder         ? "held by " + describeHolder(*t.holder)
                         : t.held.empty() ? std::string("another program holds it exclusively")
                                          : "another program holds it by a " + t.held) +
                        "; it was not asked",
                    t.holder && t.holder->visible()
                        ? "stop " + printable(t.holder->command) + " (process " +
                              std::to_string(*t.holder->pid) + "), then search again"
                        : "stop the program that holds it (sudo fuser -v " + node +
                              " names it), then search again",
                    t.tty.node, key));
                // back() is the finding just pushed, so this line has to follow the push directly.
                out.back().holder = t.holder;
                break;
            case TtyVerdict::NoAnswer:
                out.push_back(
                    finding("usb-tty", true,
                            node + " (" + pair + ") was asked \"ATI\\r\" and gave no name in time",
                            "check that the terminal is switched on, in its serial (USB) mode, and "
                            "connected; then search again",
                            t.tty.node, key));
                break;
            case TtyVerdict::CannotOpen:
                // t.error is the errno that assessUsbTtys saved from the failed open, so the text
                // does not depend on the current errno.
                out.push_back(finding(
                    "usb-tty", true,
                    node + " (" + pair + ") cannot be opened: " + std::strerror(t.error),
                    "reconnect the terminal; check dmesg for its USB device", t.tty.node, key));
                break;
        }
    }
    // A missing rules file is a problem only for a user other than root who has a USB tty
    // attached. In the other cases it is just mentioned, with an empty fix, which the outputs
    // leave out for findings that are ok.
    if (f.rulesInstalled)
        out.push_back(finding("udev-rules", false,
                              "the udev rules file is installed: " + printable(f.rulesPath)));
    else
        out.push_back(finding(
            "udev-rules", !f.usbTtys.empty() && !f.root,
            std::string("the udev rules file ") + kRulesFileName + " is not installed",
            !f.usbTtys.empty() && !f.root
                ? std::string("sudo cp PREFIX/share/VynUtilities/udev/") + kRulesFileName +
                      " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm "
                      "trigger --subsystem-match=tty"
                : ""));
}

void judgeLog(const DoctorFacts &f, std::vector<Finding> &out) {
    // No log facts, no finding: the report then has no log line at all.
    if (!f.log) return;
    const LogFact &l = *f.log;
    static const char kDefault[] = "/tmp/VYNUtilities.txt";
    // A set variable decides alone, so the state of the default file is not looked at. Being empty
    // or too long turns the log off but is no problem here; 255 characters still count as valid,
    // 256 do not.
    if (l.envSet) {
        if (l.envValue.empty() || l.envValue.size() > 255)
            out.push_back(
                finding("log", false,
                        std::string("VYN_LOG_FILE is set but ") +
                            (l.envValue.empty() ? "empty" : "longer than 255 characters") +
                            ": the library's log is off"));
        else
            out.push_back(finding(
                "log", false, "VYN_LOG_FILE is set: the library logs to " + printable(l.envValue)));
        return;
    }
    const std::string setIt =
        "set VYN_LOG_FILE to a file of your own (export VYN_LOG_FILE=$HOME/vynutilities.log), or "
        "give --log FILE";
    // Only a default file that is absent or the user's own leaves the log working. The other three
    // kinds are problems and share the setIt advice, which moves the log elsewhere.
    switch (l.kind) {
        case LogFact::Absent:
            out.push_back(finding(
                "log", false,
                std::string(kDefault) + " is absent: the library creates it when it is loaded"));
            break;
        case LogFact::Own:
            out.push_back(finding("log", false,
                                  std::string(kDefault) +
                                      " is yours: the library logs there (emptied at every load)"));
            break;
        case LogFact::Foreign:
            out.push_back(finding("log", true,
                                  std::string(kDefault) + " belongs to " + printable(l.ownerName) +
                                      ": the library's log stays off",
                                  setIt));
            break;
        case LogFact::NotAFile:
            out.push_back(finding(
                "log", true,
                std::string(kDefault) + " is not a regular file: the library's log stays off",
                setIt));
            break;
        case LogFact::Unknown:
            out.push_back(finding(
                "log", true,
                std::string(kDefault) + " cannot be examined: " + std::strerror(l.error), setIt));
            break;
    }
}

void judgeFirewall(const DoctorFacts &f, std::vector<Finding> &out) {
    if (!f.firewall) return;
    const FirewallFact &w = *f.firewall;
    // Not knowing is not a problem: the three kinds without readable rules return an ok finding
    // that says why. Only Read goes on, so the lists below are used only when they were really
    // read.
    switch (w.kind) {
        case FirewallFact::NoTool:
            out.push_back(finding("firewall", false,
                                  "cannot tell (nft is not installed): if IP terminals are "
                                  "missing, check that UDP to port 65003 is allowed in"));
            return;
        case FirewallFact::NeedsRoot:
            out.push_back(finding("firewall", false,
                                  "cannot tell (needs root): run sudo vyn-discover doctor to read "
                                  "the firewall"));
            return;
        case FirewallFact::Failed:
            out.push_back(finding("firewall", false, "cannot tell: nft could not list the rules"));
            return;
        case FirewallFact::Read:
            break;
    }
    // Joins policies and then rules with "; " as the evidence in brackets. It is for the reader
    // only; w.drops alone decides the verdict.
    std::string seen;
    for (const auto &p : w.policies) seen += (seen.empty() ? "" : "; ") + printable(p);
    for (const auto &r : w.rules) seen += (seen.empty() ? "" : "; ") + printable(r);
    if (seen.empty()) seen = "no input chain";
    // The suggested rule is inserted, not added: nft puts an inserted rule at the head of the
    // chain, before a rule that drops the packet. dropChain goes into the command as it is, so it
    // has to hold everything nft needs to name the chain.
    if (w.drops)
        out.push_back(finding(
            "firewall", true,
            "the firewall drops UDP to port 65003, where the terminals reply (" + seen + ")",
            "allow it in: sudo nft insert rule " + printable(w.dropChain) +
                " udp dport 65003 accept"));
    else
        out.push_back(finding("firewall", false, "UDP to port 65003 is let in (" + seen + ")"));
}

}  // namespace

// Each group of facts is judged by itself and a problem stops nothing, so one run reports all of
// them. The order of the steps is the order of the output.
std::vector<Finding> judge(const DoctorFacts &f) {
    std::vector<Finding> out;

    // Groups owning the nodes the user cannot use. Root needs no group.
    std::map<unsigned, std::pair<std::string, std::vector<std::string>>> missing;
    // Holds every node that cannot be opened, while missing holds just those where joining a group
    // would help. For a user already in the owning group, a closed node shows under tty-access and
    // not under tty-group.
    std::vector<std::string> closed;
    for (const auto &n : f.nodes) {
        if (n.accessible) continue;
        closed.push_back(n.path);
        bool member = std::find(f.groups.begin(), f.groups.end(), n.gid) != f.groups.end();
        if (!member && !f.root) {
            // Keyed by gid, so nodes of one group share one finding: two closed ttys of gid 20
            // give one line that lists both and one usermod command.
            auto &entry = missing[n.gid];
            entry.first = n.group;
            entry.second.push_back(n.path);
        }
    }
    if (f.nodes.empty()) {
        out.push_back({"tty-group", false, "no serial device node found to check", ""});
    } else if (missing.empty()) {
        out.push_back({"tty-group", false,
                       f.root
                           ? "running as root"
                           : "user " + printable(f.user) + " is in the groups of the serial nodes",
                       ""});
    } else {
        // One finding per missing group, in the order of the gids, since a std::map is sorted by
        // its key.
        for (const auto &[gid, entry] : missing) {
            const std::string &g = entry.first;
            out.push_back({"tty-group", true,
                           "user " + printable(f.user) + " is not in group " + printable(g) +
                               ", which owns " + listPaths(entry.second),
                           "sudo usermod -aG " + printable(g) + " " + printable(f.user) +
                               ", then log out and in again"});
        }
    }

    if (closed.empty()) {
        out.push_back({"tty-access", false,
                       std::to_string(f.nodes.size()) + " serial node(s) can be opened", ""});
    } else {
        out.push_back(
            {"tty-access", true,
             "cannot open " + std::to_string(closed.size()) +
                 " serial node(s): " + listPaths(closed),
             "join the group that owns them (above), or install the udev rules file "
             "60-vynutilities.rules (share/VynUtilities/udev) so the terminals' ports get "
             "a group you are in"});
    }

    // Holds the errno of trying the port, 0 for success. EADDRINUSE is kept apart because its cure
    // is to stop a program, while other errors point to a policy.
    if (f.replyPortErrno == 0) {
        out.push_back({"reply-port", false, "UDP port 65003 is free", ""});
    } else if (f.replyPortErrno == EADDRINUSE) {
        out.push_back(
            {"reply-port", true,
             "another program holds UDP port 65003, where the IP search receives its "
             "replies (every IP search fails with result 7)",
             "find it with: ss -ulpn 'sport = :65003' and stop it; only one IP search can "
             "run on a machine at a time"});
    } else {
        out.push_back(
            {"reply-port", true,
             std::string("UDP port 65003 cannot be bound: ") + std::strerror(f.replyPortErrno),
             "check the firewall or security policy that forbids binding the port"});
    }

    if (!f.broadcastInterfaces.empty()) {
        std::string names;
        for (const auto &n : f.broadcastInterfaces)
            names += (names.empty() ? "" : ", ") + printable(n);
        out.push_back({"ipv4-broadcast", false, "IPv4 broadcast on " + names, ""});
    } else {
        // The IP search asks by broadcast, so without such an address it finds nothing and yet no
        // error appears; that is why this counts as a problem.
        out.push_back(
            {"ipv4-broadcast", true,
             "no IPv4 interface with a broadcast address: the IP search sends no request "
             "and finds no terminal",
             "connect this machine to the terminals' network with an IPv4 address that "
             "has a broadcast address (e.g. ip addr add 192.168.1.10/24 brd + dev eth0)"});
    }

    judgeGrabbers(f, out);
    judgeUsbTtys(f, out);
    judgeLog(f, out);
    judgeFirewall(f, out);
    return out;
}

std::string formatFindings(const std::vector<Finding> &findings) {
    std::string out;
    int problems = 0;
    for (const auto &f : findings) {
        // Both marks are 9 characters wide, as is the indent before "fix:", so the columns line
        // up. Change all three together.
        out += (f.problem ? "PROBLEM  " : "ok       ") + f.check + ": " + f.detail + "\n";
        // The fix is printed for problems alone, so a finding that is ok may leave it empty.
        if (f.problem) {
            out += "         fix: " + f.fix + "\n";
            ++problems;
        }
    }
    out += problems ? std::to_string(problems) + " problem(s) found\n" : "no problem found\n";
    return out;
}

nlohmann::json findingsJson(const std::vector<Finding> &findings) {
    // Made an array explicitly, so that no findings give [] and not null.
    nlohmann::json a = nlohmann::json::array();
    for (const auto &f : findings) {
        nlohmann::json j{{"check", f.check}, {"problem", f.problem}, {"detail", f.detail}};
        // Optional keys are left out rather than written empty: a reader has to test for fix,
        // subject, verdict and holder, while check, problem and detail are there in each entry.
        if (f.problem) j["fix"] = f.fix;
        if (!f.subject.empty()) j["subject"] = f.subject;
        if (!f.verdict.empty()) j["verdict"] = f.verdict;
        if (f.holder) j["holder"] = holderJson(*f.holder);
        a.push_back(j);
    }
    return a;
}

}  // namespace vyn::cli

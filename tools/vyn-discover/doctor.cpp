#include "doctor.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "cli.h"

namespace vyn::cli {

namespace {

std::string listPaths(const std::vector<std::string> &paths) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(paths.size(), 4);
    for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + printable(paths[i]);
    if (paths.size() > shown) out += " and " + std::to_string(paths.size() - shown) + " more";
    return out;
}

}  // namespace

std::vector<Finding> judge(const DoctorFacts &f) {
    std::vector<Finding> out;

    // Groups owning the nodes the user cannot use. Root needs no group.
    std::map<unsigned, std::pair<std::string, std::vector<std::string>>> missing;
    std::vector<std::string> closed;
    for (const auto &n : f.nodes) {
        if (n.accessible) continue;
        closed.push_back(n.path);
        bool member = std::find(f.groups.begin(), f.groups.end(), n.gid) != f.groups.end();
        if (!member && !f.root) {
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
        out.push_back(
            {"ipv4-broadcast", true,
             "no IPv4 interface with a broadcast address: the IP search sends no request "
             "and finds no terminal",
             "connect this machine to the terminals' network with an IPv4 address that "
             "has a broadcast address (e.g. ip addr add 192.168.1.10/24 brd + dev eth0)"});
    }

    if (f.modemManager.empty()) {
        out.push_back({"modemmanager", false, "ModemManager not found", ""});
    } else {
        out.push_back({"modemmanager", true,
                       "ModemManager is present (" + printable(f.modemManager) +
                           "); it may open new USB serial ports and disturb the terminals",
                       "install the udev rules file 60-vynutilities.rules, which sets "
                       "ID_MM_DEVICE_IGNORE for the terminals, or: sudo systemctl disable --now "
                       "ModemManager"});
    }
    return out;
}

std::string formatFindings(const std::vector<Finding> &findings) {
    std::string out;
    int problems = 0;
    for (const auto &f : findings) {
        out += (f.problem ? "PROBLEM  " : "ok       ") + f.check + ": " + f.detail + "\n";
        if (f.problem) {
            out += "         fix: " + f.fix + "\n";
            ++problems;
        }
    }
    out += problems ? std::to_string(problems) + " problem(s) found\n" : "no problem found\n";
    return out;
}

nlohmann::json findingsJson(const std::vector<Finding> &findings) {
    nlohmann::json a = nlohmann::json::array();
    bool any = false;
    for (const auto &f : findings) {
        nlohmann::json j{{"check", f.check}, {"problem", f.problem}, {"detail", f.detail}};
        if (f.problem) j["fix"] = f.fix;
        any = any || f.problem;
        a.push_back(j);
    }
    return {{"findings", a}, {"problems", any}};
}

}  // namespace vyn::cli

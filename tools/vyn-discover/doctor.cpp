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
    for (const auto &f : findings) {
        nlohmann::json j{{"check", f.check}, {"problem", f.problem}, {"detail", f.detail}};
        if (f.problem) j["fix"] = f.fix;
        a.push_back(j);
    }
    return a;
}

namespace {

constexpr VidPid kDefaultPairs[] = {
#define VYN_VID_PID(vendor, product) {vendor, product},
#include VYN_VID_PID_TABLE
#undef VYN_VID_PID
};

bool contains(const std::vector<VidPid> &list, const VidPid &p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

std::string hex4(uint16_t v) {
    char t[5];
    std::snprintf(t, sizeof t, "%04x", static_cast<unsigned>(v));
    return t;
}

std::vector<PairInForce> pairsInForce(const std::vector<VidPid> &authorized,
                                      const RulesFact &rules) {
    std::vector<PairInForce> out;
    std::vector<VidPid> seen;
    for (const auto &p : kDefaultPairs) {
        out.push_back({p, "default", contains(rules.pairs, p)});
        seen.push_back(p);
    }
    for (const auto &p : authorized) {
        if (contains(seen, p)) continue;
        out.push_back({p, "--authorize", contains(rules.pairs, p)});
        seen.push_back(p);
    }
    return out;
}

std::vector<VidPid> parseRulesPairs(std::istream &in) {
    std::vector<VidPid> out;
    std::string line;
    auto value = [](const std::string &l, const std::string &key) -> std::optional<uint16_t> {
        auto at = l.find(key + "==\"");
        if (at == std::string::npos) return std::nullopt;
        auto start = at + key.size() + 3;
        auto end = l.find('"', start);
        if (end == std::string::npos) return std::nullopt;
        auto vp = parseVidPid(l.substr(start, end - start) + ":0");
        if (!vp) return std::nullopt;
        return vp->vendor;
    };
    while (std::getline(in, line)) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        auto v = value(line, "ATTRS{idVendor}");
        auto p = value(line, "ATTRS{idProduct}");
        if (v && p && !contains(out, {*v, *p})) out.push_back({*v, *p});
    }
    return out;
}

std::string formatPairs(const std::vector<PairInForce> &pairs, const RulesFact &rules) {
    std::string out = rules.path.empty()
                          ? std::string("udev rules file: not installed (") + kRulesFileName + ")\n"
                          : "udev rules file: " + printable(rules.path) + "\n";
    out += "  VID:PID    SOURCE       UDEV RULE\n";
    for (const auto &p : pairs) {
        std::string line = "  " + hex4(p.pair.vendor) + ":" + hex4(p.pair.product) + "  " +
                           p.source + std::string(13 - p.source.size(), ' ') +
                           (p.inRules ? "yes" : "no");
        out += line + "\n";
    }
    out += std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair\n" : " pairs\n");
    return out;
}

nlohmann::json pairsJson(const std::vector<PairInForce> &pairs) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto &p : pairs)
        a.push_back({{"vendor", hex4(p.pair.vendor)},
                     {"product", hex4(p.pair.product)},
                     {"source", p.source},
                     {"udevRule", p.inRules}});
    return a;
}

}  // namespace vyn::cli

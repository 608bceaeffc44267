// doctor's and pairs' list of the pairs in force: the defaults, --authorize,
// and what the installed udev rules file names.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "cli.h"
#include "doctor.h"

namespace vyn::cli {

namespace {

// The included table holds VYN_VID_PID(vendor, product) entries, which this macro turns into
// initializers; it is undefined afterwards so the name does not leak into later code.
constexpr VidPid kDefaultPairs[] = {
#define VYN_VID_PID(vendor, product) {vendor, product},
#include VYN_VID_PID_TABLE
#undef VYN_VID_PID
};

bool contains(const std::vector<VidPid> &list, const VidPid &p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

// Four digits and the terminating zero fill t exactly, since a uint16_t never needs more than
// ffff; 0x403 gives "0403".
std::string hex4(uint16_t v) {
    char t[5];
    std::snprintf(t, sizeof t, "%04x", static_cast<unsigned>(v));
    return t;
}

// Defaults go in first, so a pair that is also passed with --authorize keeps the source "default",
// and one authorized twice appears once. A pair named only by the rules file is not added; the
// rules only set inRules.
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
        // Skips the key and the three characters ==" to reach the value; for ATTRS{idVendor}, 15
        // characters long, that is 18 past the match.
        auto start = at + key.size() + 3;
        auto end = l.find('"', start);
        if (end == std::string::npos) return std::nullopt;
        // parseVidPid wants a whole pair, so ":0" stands in as the product and only the vendor
        // half is read back, for product values too.
        auto vp = parseVidPid(l.substr(start, end - start) + ":0");
        if (!vp) return std::nullopt;
        return vp->vendor;
    };
    while (std::getline(in, line)) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        auto v = value(line, "ATTRS{idVendor}");
        auto p = value(line, "ATTRS{idProduct}");
        // Both keys must be on the same line; a line with just one adds nothing.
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
        // The source is padded to the 13-column SOURCE heading: "default" gets 6 spaces,
        // "--authorize" 2. A source longer than 13 characters would wrap the unsigned count.
        std::string line = "  " + hex4(p.pair.vendor) + ":" + hex4(p.pair.product) + "  " +
                           p.source + std::string(13 - p.source.size(), ' ') +
                           (p.inRules ? "yes" : "no");
        out += line + "\n";
    }
    out += std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair\n" : " pairs\n");
    return out;
}

nlohmann::json pairsJson(const std::vector<PairInForce> &pairs) {
    // Made an array explicitly so that an empty list is written as [] and not null.
    nlohmann::json a = nlohmann::json::array();
    for (const auto &p : pairs)
        a.push_back({{"vendor", hex4(p.pair.vendor)},
                     {"product", hex4(p.pair.product)},
                     {"source", p.source},
                     {"udevRule", p.inRules}});
    return a;
}

}  // namespace vyn::cli

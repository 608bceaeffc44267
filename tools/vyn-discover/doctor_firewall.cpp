// The firewall as doctor reads it from nft's JSON ruleset.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "cli.h"
#include "doctor.h"

namespace vyn::cli {

namespace {

// Whether an nft match's right side holds the port: a number, a set or a range.
bool holdsPort(const nlohmann::json &right, int port) {
    // The base case of the recursion: sets and arrays come down to single numbers or ranges. With
    // port 65003, {"set": [53, {"range": [65000, 65010]}]} fails on 53, then holds through the
    // range.
    if (right.is_number_integer()) return right.get<int>() == port;
    if (right.is_object() && right.contains("set")) {
        for (const auto &e : right["set"])
            if (holdsPort(e, port)) return true;
        return false;
    }
    // Both ends must be integers before they are read as such; the range includes its two ends.
    if (right.is_object() && right.contains("range") && right["range"].is_array() &&
        right["range"].size() == 2 && right["range"][0].is_number_integer() &&
        right["range"][1].is_number_integer())
        return right["range"][0].get<int>() <= port && port <= right["range"][1].get<int>();
    if (right.is_array()) {
        for (const auto &e : right)
            if (holdsPort(e, port)) return true;
    }
    return false;
}

}  // namespace

// Works in two passes, since a rule carries only its chain's name: the first collects the chains
// hooked to input, the second weighs the rules that belong to them.
FirewallFact parseNftRuleset(const std::string &text) {
    FirewallFact w;
    w.kind = FirewallFact::Read;
    w.tool = "nft";
    // With exceptions turned off, malformed or empty text gives a discarded value, which ends as
    // Failed below instead of throwing.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") ||
        !doc["nftables"].is_array()) {
        w.kind = FirewallFact::Failed;
        return w;
    }
    // input chains: "family table chain" -> policy
    std::map<std::string, std::string> inputPolicy;
    // A chain object has its own name under "name", a rule names its chain under "chain"; the key
    // built from either must be identical for the lookup to work.
    auto id = [](const nlohmann::json &o, const char *chainKey) {
        return o.value("family", std::string()) + " " + o.value("table", std::string()) + " " +
               o.value(chainKey, std::string());
    };
    for (const auto &item : doc["nftables"]) {
        if (!item.is_object() || !item.contains("chain")) continue;
        const auto &c = item["chain"];
        if (!c.is_object() || c.value("hook", std::string()) != "input") continue;
        // A chain listed without a policy counts as accept, nftables' default.
        inputPolicy[id(c, "name")] = c.value("policy", std::string("accept"));
    }
    bool accepted = false, dropped = false;
    for (const auto &item : doc["nftables"]) {
        if (!item.is_object() || !item.contains("rule")) continue;
        const auto &r = item["rule"];
        if (!r.is_object() || !inputPolicy.count(id(r, "chain")) || !r.contains("expr") ||
            !r["expr"].is_array())
            continue;
        // The match and the verdict are separate entries of one expr array, so both are gathered
        // over the whole rule before it is judged.
        bool names = false;
        std::string verdict;
        for (const auto &e : r["expr"]) {
            if (!e.is_object()) continue;
            if (e.contains("match") && e["match"].is_object()) {
                const auto &m = e["match"];
                const auto left = m.value("left", nlohmann::json());
                if (left.is_object() && left.contains("payload") && left["payload"].is_object() &&
                    left["payload"].value("protocol", std::string()) == "udp" &&
                    left["payload"].value("field", std::string()) == "dport" &&
                    m.value("op", std::string("==")) == "==" &&
                    holdsPort(m.value("right", nlohmann::json()), 65003))
                    names = true;
            }
            // The key's presence is tested, not its value, because nft writes these verdicts as
            // {"drop": null}.
            for (const char *v : {"accept", "drop", "reject"})
                if (e.contains(v)) verdict = v;
        }
        if (!names) continue;
        w.rules.push_back(id(r, "chain") + ": udp dport 65003 " +
                          (verdict.empty() ? std::string("(no verdict)") : verdict));
        if (verdict == "accept") accepted = true;
        // Only the first dropping rule sets dropChain.
        if ((verdict == "drop" || verdict == "reject") && !dropped) {
            dropped = true;
            w.dropChain = id(r, "chain");
        }
    }
    bool policyDrops = false;
    for (const auto &[chain, policy] : inputPolicy) {
        w.policies.push_back(chain + ": policy " + policy);
        if (policy == "drop" && !policyDrops) {
            policyDrops = true;
            // A chain found through a rule takes precedence over one found by policy.
            if (w.dropChain.empty() && !accepted) w.dropChain = chain;
        }
    }
    // A drop policy alone gives true; with an accept rule for 65003 and no drop rule it gives
    // false.
    w.drops = dropped || (policyDrops && !accepted);
    return w;
}

}  // namespace vyn::cli

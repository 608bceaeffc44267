/*
 * Collects evidence that ModemManager or brltty is on the machine, reading everything through the
 * GrabberFiles passed in, so the same logic runs on any implementation of it. detectGrabbers looks
 * for an installed file and running processes of each. For brltty it also walks the udev rules
 * folders and hands each file's text to parseBrlttyPairs, which builds on the parser used for this
 * tool's own rules file. Folder order matters throughout, as the first hit wins.
 */
#include "grabbers.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "doctor.h"

namespace vyn::cli {

namespace {

// udev reads a rules file of a name from the first of these folders that has
// one: a file (or a link to /dev/null) in /etc masks the package's.
constexpr const char *kRulesDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                      "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
constexpr const char *kUnitDirs[] = {"/etc/systemd/system", "/usr/lib/systemd/system",
                                     "/lib/systemd/system"};

std::string firstExisting(GrabberFiles &files, const std::vector<std::string> &paths) {
    for (const auto &p : paths)
        if (files.exists(p)) return p;
    return {};
}

// The folder is the outer loop, so every name is tried in /etc before any is tried in the package
// folders.
std::vector<std::string> units(const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const char *dir : kUnitDirs)
        for (const auto &n : names) out.push_back(std::string(dir) + "/" + n);
    return out;
}

}  // namespace

std::vector<VidPid> parseBrlttyPairs(std::string_view rules) {
    std::istringstream in{std::string(rules)};
    std::vector<VidPid> out = parseRulesPairs(in);
    // parseRulesPairs has read the first stream to its end, so the second pass, for ENV{PRODUCT},
    // needs its own.
    std::istringstream again{std::string(rules)};
    std::string line;
    static const std::string key = "ENV{PRODUCT}==\"";
    while (std::getline(again, line)) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        // The search resumes just past each match, also after a continue, so several PRODUCT keys
        // on one line are all read.
        for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
            auto start = at + key.size();
            auto s1 = line.find('/', start);
            auto s2 = s1 == std::string::npos ? s1 : line.find('/', s1 + 1);
            if (s2 == std::string::npos) continue;
            std::string v = line.substr(start, s1 - start), p = line.substr(s1 + 1, s2 - s1 - 1);
            // An id has 16 bits, so more than four hexadecimal digits cannot be one.
            if (v.empty() || p.empty() || v.size() > 4 || p.size() > 4) continue;
            auto pair = parseVidPid(v + ":" + p);
            if (pair && std::find(out.begin(), out.end(), *pair) == out.end()) out.push_back(*pair);
        }
    }
    return out;
}

GrabberFacts detectGrabbers(GrabberFiles &files) {
    GrabberFacts g;
    g.modemManager.installed = firstExisting(files, [] {
        std::vector<std::string> p{"/usr/sbin/ModemManager", "/sbin/ModemManager"};
        for (auto &u : units({"ModemManager.service"})) p.push_back(u);
        return p;
    }());
    g.modemManager.running = files.running("ModemManager");

    std::vector<std::string> brltty{"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty",
                                    "/sbin/brltty"};
    for (auto &u : units({"brltty.service", "brltty-udev.service", "brltty-device@.service"}))
        brltty.push_back(u);
    g.brltty.installed = firstExisting(files, brltty);
    g.brltty.running = files.running("brltty");
    // File names already met in an earlier folder; a later file of the same name is masked and
    // skipped. The insert comes last in the condition below, so only brltty's .rules files are
    // recorded.
    std::set<std::string> seen;
    for (const char *dir : kRulesDirs) {
        auto names = files.list(dir);
        std::sort(names.begin(), names.end());
        for (const auto &n : names) {
            if (n.find("brltty") == std::string::npos || n.size() < 6 ||
                n.compare(n.size() - 6, 6, ".rules") != 0 || !seen.insert(n).second)
                continue;
            const std::string path = std::string(dir) + "/" + n;
            // A file that cannot be read is still listed, with no pairs, and so still counts for
            // present().
            g.brltty.rules.push_back({path, parseBrlttyPairs(files.read(path).value_or(""))});
        }
    }
    return g;
}

}  // namespace vyn::cli

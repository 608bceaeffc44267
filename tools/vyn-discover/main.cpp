// vyn-discover: a command-line host of libVynUtilities. Finds terminals on IP,
// USB and RS232, activates one, and tells what stops a search on this machine.
// Exit codes: see ExitCode in cli.h and docs/vyn-discover.md.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "doctor.h"
#include "holders.h"
#include "progress.h"
#include "runner.h"
#include "watch.h"
#include "where.h"

using namespace vyn::cli;

namespace {

void printOut(const std::string &s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Reports a failed library call on standard error and, with JSON output, also prints an envelope
// with no results and one error, so that standard output still holds a document. The exit code in
// it comes from the same exitCodeFor call that the callers return.
void printError(const Options &o, const std::string &what, Operation op, int code) {
    std::fprintf(stderr, "vyn-discover: %s: %s\n", what.c_str(), resultMessage(op, code).c_str());
    if (o.json)
        printOut(dumpJson(envelope(
            commandName(o.command), nlohmann::json::array(),
            {errorJson("library", code, exitCodeFor(op, code), resultMessage(op, code))})));
}

// Gives the part after the last slash: "/dev/ttyS0" becomes "ttyS0", and "ttyUSB0", which has no
// slash, stays as it is.
std::string baseName(const std::string &port) { return port.substr(port.rfind('/') + 1); }

// The ports a search could have listed and did not, that another program
// holds: USB ttys of the pairs in force (as the doctor lists them), and the
// RS232 nodes /dev/ttyS0..31 that exist. Only those are looked at; nothing
// is opened.
std::vector<HeldPort> heldPorts(const Options &o, const std::vector<SearchOutcome> &outcomes) {
    // The terminal is there for the device filter and for the transport's name; the node is the
    // path by which holders are looked up.
    struct Candidate {
        Terminal t;
        std::string node;
    };
    std::vector<Candidate> unlisted;
    for (const auto &oc : outcomes) {
        // A search that failed listed nothing reliable, so a port absent from it says nothing
        // about a holder. IP terminals have no port to hold.
        if (!oc.ok() || oc.transport == Transport::Ip) continue;
        // Base names are compared because a USB terminal's address is a bare node name while an
        // RS232 one is a path under /dev.
        auto listed = [&](const std::string &node) {
            for (const auto &t : oc.terminals)
                if (baseName(t.address) == baseName(node)) return true;
            return false;
        };
        if (oc.transport == Transport::Usb) {
            std::vector<VidPid> pairs;
            for (const auto &p : pairsInForce(o.authorize, findRulesFile()))
                pairs.push_back(p.pair);
            for (const auto &tty : systemTtyProbe().usbTtys()) {
                auto pair = parseVidPid(tty.vendor + ":" + tty.product);
                // A tty is passed over when its ids do not parse as a pair, when the pair is not
                // in force and the search would not have tried it, or when the search did list it.
                if (!pair || std::find(pairs.begin(), pairs.end(), *pair) == pairs.end() ||
                    listed(tty.node))
                    continue;
                Terminal t;
                t.transport = Transport::Usb;
                t.address = baseName(tty.node);
                t.vendor = tty.vendor;
                t.product = tty.product;
                unlisted.push_back({t, tty.node});
            }
        } else {
            for (int i = 0; i < 32; ++i) {
                const std::string node = "/dev/ttyS" + std::to_string(i);
                struct stat st {};
                // Nodes that do not exist are skipped, and so is anything under such a name that
                // is not a character device.
                if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || listed(node)) continue;
                Terminal t;
                t.transport = Transport::Rs232;
                t.address = node;
                unlisted.push_back({t, node});
            }
        }
    }
    // With a device filter, ports the user did not ask about are dropped before their holders are
    // looked for. Without one, every candidate stays.
    std::erase_if(unlisted,
                  [&](const Candidate &c) { return o.device && !o.device->matches(c.t); });
    std::vector<HeldPort> out;
    if (unlisted.empty()) return out;
    std::vector<HolderQuery> queries;
    // Known::Nothing goes with each query, since all that is established about the port here is
    // that the search did not list it.
    for (const auto &c : unlisted) queries.push_back({c.node, Known::Nothing});
    auto holders = findHolders(systemHolders(), queries);
    for (const auto &c : unlisted) {
        // An unlisted port for which no holder was found is left out: it may simply have no
        // terminal on it. Going through unlisted rather than the map keeps the order in which the
        // ports were gathered.
        auto it = holders.find(c.node);
        if (it != holders.end()) out.push_back({transportName(c.t.transport), c.node, it->second});
    }
    return out;
}

// Runs the search or searches the command names, then looks for held ports, reports failures on
// standard error and prints what was found on standard output. A failed search does not hide the
// results of the others; it shows in the exit code.
int search(Backend &b, const Options &o) {
    std::vector<SearchOutcome> outcomes;
    {
        // The inner block ends the spinner's life before anything else is printed. Its destructor
        // clears the line, so messages and the table do not mix with it.
        Progress progress(o.progress, "searching...");
        switch (o.command) {
            case Command::Ip:
                progress.setLabel("searching ip...");
                outcomes.push_back(runSearch(b, Transport::Ip));
                break;
            case Command::Usb:
                progress.setLabel("searching usb...");
                outcomes.push_back(runSearch(b, Transport::Usb));
                break;
            case Command::Rs232:
                progress.setLabel("searching rs232...");
                outcomes.push_back(runSearch(b, Transport::Rs232));
                break;
            // Searches all three transports. The label names those still running: it starts as
            // "searching ip usb rs232..." and becomes "searching ip rs232..." once USB is done.
            default: {
                std::mutex m;
                std::vector<std::string> pending{"ip", "usb", "rs232"};
                auto label = [&] {
                    std::string l = "searching";
                    for (const auto &p : pending) l += " " + p;
                    return l + "...";
                };
                progress.setLabel(label());
                outcomes = runAll(b, {}, [&](Transport t) {
                    // The lock covers both the change to pending and the label built from it, so
                    // callbacks that come at the same time cannot read the list while it changes.
                    std::lock_guard lock(m);
                    std::erase(pending, std::string(transportName(t)));
                    progress.setLabel(label());
                });
            }
        }
    }
    // Must come before the device filter below: a terminal the filter removes was still listed by
    // its search, and its port must not be taken for an unlisted one.
    const std::vector<HeldPort> held = heldPorts(o, outcomes);
    for (const auto &h : held) std::fprintf(stderr, "vyn-discover: %s\n", heldMessage(h).c_str());
    std::vector<std::string> failed, succeeded;
    for (auto &oc : outcomes) {
        describeTerminals(oc.terminals);
        applyDeviceFilter(o, oc.terminals);
        // The messages go to standard error in JSON mode too, where standard output carries only
        // the document.
        if (!oc.ok())
            std::fprintf(stderr, "vyn-discover: %s search: %s\n", transportName(oc.transport),
                         outcomeMessage(oc).c_str());
        (oc.ok() ? succeeded : failed).push_back(transportName(oc.transport));
    }
    if (o.json) {
        auto e = searchJson(commandName(o.command), outcomes);
        e["held"] = heldJson(held);
        printOut(dumpJson(e));
    } else {
        std::vector<Terminal> all;
        for (const auto &oc : outcomes)
            all.insert(all.end(), oc.terminals.begin(), oc.terminals.end());
        // The table is printed when there is something to show or when every search succeeded,
        // even if it is then empty. If all searches failed, standard output stays empty and the
        // messages above tell why.
        if (!all.empty() || failed.empty()) {
            printOut(formatTable(all, o.wide));
        } else if (!succeeded.empty()) {
            // a failed search found nothing, but that is not "no terminal"
            std::string which;
            for (const auto &s : succeeded) which += (which.empty() ? "" : ", ") + s;
            // When IP failed and the other two found nothing, this reads "no terminal found by the
            // usb, rs232 searches"; with a single successful search the ending is "search".
            printOut("no terminal found by the " + which + " search" +
                     (succeeded.size() > 1 ? "es" : "") + "\n");
        }
    }
    return combinedExitCode(outcomes);
}

int activateIp(Backend &b, const Options &o) {
    // The record starts zeroed, and only the text's own bytes are copied into each field, so the
    // rest of the field stays NUL.
    IPDevice_t rec{};
    // lengths were checked when the arguments were parsed
    std::memcpy(rec.AddrIP, o.ip.data(), o.ip.size());
    std::memcpy(rec.AddrMAC, o.mac.data(), o.mac.size());
    std::memcpy(rec.Name, o.name.data(), o.name.size());
    rec.UseSsl = o.ssl;
    int code = b.activateIp(&rec);
    if (code != VYN_OK) {
        printError(o, "activate ip", Operation::ActivateIp, code);
        return exitCodeFor(Operation::ActivateIp, code);
    }
    Terminal t = fromRecord(rec);
    // Set by hand: this function never fills the record's Activated field, and the success of the
    // call is what tells that the terminal is now the activated one.
    t.activated = true;
    // describeTerminals works on a list, so the terminal goes through a list of one and is copied
    // back with what was added.
    std::vector<Terminal> one{t};
    describeTerminals(one);
    t = one.front();
    if (o.json)
        printOut(dumpJson(envelope(commandName(o.command), {toJson(t)})));
    else
        std::printf("activated ip terminal %s (%s, %s, ssl %d)\n", printable(o.name).c_str(),
                    o.ip.c_str(), o.mac.c_str(), o.ssl);
    return kExitOk;
}

// Handles both serial activations; the command decides the backend call, the operation used to
// explain a result code, and the form of the address.
int activateSerial(Backend &b, const Options &o) {
    const bool usb = o.command == Command::ActivateUsb;
    const Operation op = usb ? Operation::ActivateUsb : Operation::ActivateRs232;
    int code;
    {
        // The block ends the spinner before an error or the result is printed.
        Progress progress(o.progress, "asking /dev/" + printable(o.port) + " for its name...");
        code = usb ? b.activateUsb(o.port.c_str()) : b.activateRs232(o.port.c_str());
    }
    if (code != VYN_OK) {
        printError(o, std::string("activate ") + (usb ? "usb " : "rs232 ") + printable(o.port), op,
                   code);
        return exitCodeFor(op, code);
    }
    // the activation does not hand the name back; the stored terminal has it
    ActivatedOutcome a = readActivated(b);
    Terminal t;
    t.transport = usb ? Transport::Usb : Transport::Rs232;
    // Follows the form the searches use: "ttyUSB0" for USB, "/dev/ttyS0" for RS232.
    t.address = usb ? o.port : "/dev/" + o.port;
    // If the stored terminal cannot be read back, the name stays empty and the command still
    // succeeds, because the activation itself did.
    t.name = a.code == VYN_OK ? a.name : "";
    t.activated = true;
    std::vector<Terminal> one{t};
    describeTerminals(one);
    t = one.front();
    if (o.json)
        printOut(dumpJson(envelope(commandName(o.command), {toJson(t)})));
    else
        std::printf("activated %s terminal %s on /dev/%s\n", usb ? "usb" : "rs232",
                    printable(t.name).c_str(), printable(o.port).c_str());
    return kExitOk;
}

int showActivated(Backend &b, const Options &o) {
    ActivatedOutcome a = readActivated(b);
    if (a.code != VYN_OK) {
        printError(o, "activated", Operation::GetActivated, a.code);
        return exitCodeFor(Operation::GetActivated, a.code);
    }
    // A file that was read but holds no name counts as not activated. The library's code is VYN_OK
    // here, so the exit code is set directly instead of through exitCodeFor, which would give
    // success.
    if (a.name.empty()) {
        static const char why[] = "the activated-terminal file holds no terminal";
        std::fprintf(stderr, "vyn-discover: activated: %s\n", why);
        if (o.json)
            printOut(dumpJson(envelope(commandName(o.command), nlohmann::json::array(),
                                       {errorJson("library", a.code, kExitNotActivated, why)})));
        return kExitNotActivated;
    }
    if (o.json)
        printOut(dumpJson(
            envelope(commandName(o.command),
                     {{{"name", a.name}, {"type", a.type}, {"transport", typeName(a.type)}}})));
    else
        std::printf("%s (%s)\n", printable(a.name).c_str(), typeName(a.type).c_str());
    return kExitOk;
}

int doctor(const Options &o) {
    auto findings = judge(gatherFacts(o.authorize));
    if (o.json)
        printOut(dumpJson(envelope(commandName(o.command), findingsJson(findings))));
    else
        printOut(formatFindings(findings));
    // The findings are printed in full first; one problem among them is enough for the failing
    // exit code.
    for (const auto &f : findings)
        if (f.problem) return kExitDoctorProblems;
    return kExitOk;
}

int pairs(const Options &o) {
    RulesFact rules = findRulesFile();
    auto list = pairsInForce(o.authorize, rules);
    if (o.json) {
        auto e = envelope(commandName(o.command), pairsJson(list));
        // JSON gets null rather than an empty string when no rules file was found.
        e["rulesFile"] = rules.path.empty() ? nlohmann::json(nullptr) : nlohmann::json(rules.path);
        printOut(dumpJson(e));
    } else {
        printOut(formatPairs(list, rules));
    }
    return kExitOk;
}

int run(int argc, char **argv) {
    // --help, --version and usage errors end here, before the library is used
    ParseResult pr = parseArguments(argc, argv);
    // No options means that parsing already settled the outcome: its texts and exit code are
    // passed on as they are.
    if (!pr.options) {
        printOut(pr.out);
        std::fputs(pr.err.c_str(), stderr);
        return pr.exitCode;
    }
    Options o = *pr.options;
    // Overrides the option when standard error is a pipe or a file, so no spinner characters end
    // up there.
    if (!isatty(STDERR_FILENO)) o.progress = false;
    // Comes before the library is loaded, so the doctor still works on a machine where loading
    // fails.
    if (o.command == Command::Doctor) return doctor(o);  // looks at the machine, not the library
    std::string error;
    Backend *loaded = loadLibraryBackend(o.logFile, &error);
    if (!loaded) {
        std::fprintf(stderr, "vyn-discover: %s\n", error.c_str());
        return kExitInternal;
    }
    Backend &b = *loaded;
    // before any search: the list must not grow while a USB search reads it
    for (const auto &vp : o.authorize) b.authorize(vp.vendor, vp.product);

    switch (o.command) {
        case Command::Ip:
        case Command::Usb:
        case Command::Rs232:
        case Command::All:
            return search(b, o);
        case Command::ActivateIp:
            return activateIp(b, o);
        case Command::ActivateUsb:
        case Command::ActivateRs232:
            return activateSerial(b, o);
        case Command::Activated:
            return showActivated(b, o);
        case Command::Doctor:
            return doctor(o);
        case Command::Pairs:
            return pairs(o);
        case Command::Watch:
            return runWatch(b, o);
    }
    // Reached only with a command value that no case above names.
    return kExitInternal;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("vyn-discover: out of memory\n", stderr);
        return kExitResources;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vyn-discover: %s\n", e.what());
        return kExitInternal;
    }
}

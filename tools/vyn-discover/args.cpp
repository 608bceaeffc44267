/*
 * Turns argv into the Options of one command, or into the text and exit code to end with.
 * parseArguments lets CLI11 sort the words into local variables, then checks the values itself and
 * sets result.options only when they pass. normalizePort, checkIpv4, normalizeMac and
 * checkTerminalName leave the reason for a refusal in why, which parseArguments puts behind the
 * option's name. A DeviceFilter is parsed along with the line but applied later, to the terminals
 * a search has found.
 */
#include "args.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "views.h"

namespace vyn::cli {

// ---- argument checks ----

namespace {

std::optional<uint16_t> parseHex16(std::string_view s) {
    // A bare "0x" is not longer than 2, so it keeps its prefix and is refused at the 'x' below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    // Four digits at most keep the value within 0xFFFF, so the final cast loses nothing. Leading
    // zeros count as digits: "00001" is refused.
    if (s.empty() || s.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        // "1f" runs 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<VidPid> parseVidPid(std::string_view text) {
    // Splits at the first colon. A second colon lands in the product half, where parseHex16
    // refuses it. An empty half is refused as well, so "04ab:" is no pair here, though
    // parseDeviceFilter accepts it.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v = parseHex16(text.substr(0, colon));
    auto p = parseHex16(text.substr(colon + 1));
    if (!v || !p) return std::nullopt;
    return VidPid{*v, *p};
}

std::optional<std::string> normalizePort(std::string_view text, std::string &why) {
    std::string_view s = text;
    // "/dev/x", "//dev//x" and "dev/x" all name the same node
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    if (s.substr(0, 4) == "dev/") {
        s.remove_prefix(4);
        while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    } else if (text.size() != s.size()) {
        // Leading slashes were removed but no "dev/" followed, so this is an absolute path
        // elsewhere, such as "/tmp/x". A plain "ttyS3" has lost nothing and goes on.
        why = "'" + std::string(text) + "' is not under /dev";
        return std::nullopt;
    }
    if (s.empty()) {
        why = "no port name given";
        return std::nullopt;
    }
    std::string out;
    std::size_t start = 0;
    // Rebuilds the name from its components and drops the empty ones: "serial//by-id/x" comes out
    // as "serial/by-id/x". The last component sets start to s.size() + 1, which ends the loop.
    while (start <= s.size()) {
        auto end = s.find('/', start);
        if (end == std::string_view::npos) end = s.size();
        auto part = s.substr(start, end - start);
        // Whole components are compared, so a name that merely contains dots, such as "a..b",
        // passes.
        if (part == "." || part == "..") {
            why = "'" + std::string(text) + "' leaves /dev";
            return std::nullopt;
        }
        if (!part.empty()) {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        start = end + 1;
    }
    // unsigned char matters: where char is signed, the bytes of a UTF-8 name would be negative and
    // count as below 0x20.
    for (unsigned char c : out)
        if (c < 0x20 || c == 0x7F) {
            why = "the port name holds a control character";
            return std::nullopt;
        }
    if (out.empty()) {
        why = "no port name given";
        return std::nullopt;
    }
    // activation builds "/dev/" + port itself, without the 15-character limit
    // of a search record's Port field (long names such as serial/by-id/... work)
    if (out.size() > kMaxPortName) {
        why = "the port name is longer than " + std::to_string(kMaxPortName) + " characters";
        return std::nullopt;
    }
    return out;
}

bool checkIpv4(std::string_view text, std::string &why) {
    in_addr a{};
    std::string s(text);
    // The text has to fit AddrIP together with its terminating zero, hence >= in the length test.
    // inet_pton gives 1 only for four decimal parts, so a short form such as "10.1" is refused.
    if (s.size() >= sizeof(IPDevice_t::AddrIP) || inet_pton(AF_INET, s.c_str(), &a) != 1) {
        why = "'" + printable(s) + "' is not an IPv4 address in dotted-decimal form";
        return false;
    }
    return true;
}

std::optional<std::string> normalizeMac(std::string_view text, std::string &why) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // Six pairs of digits and five separators make 12 + 5 = 17 characters. With any other length
    // ok is false from the start and the loop never runs, so text[i] stays inside the text.
    bool ok = text.size() == 17;
    for (std::size_t i = 0; ok && i < 17; ++i) {
        // Separators stand at 2, 5, 8, 11 and 14, the indexes with remainder 2. Each is checked by
        // itself, so a mix of ':' and '-' passes too.
        if (i % 3 == 2)
            ok = text[i] == ':' || text[i] == '-';
        else
            ok = hex(text[i]);
    }
    if (!ok) {
        why = "'" + printable(text) + "' is not a MAC address of the form 00:11:22:33:44:55";
        return std::nullopt;
    }
    // Only separators and capitals change: "AA-BB-CC-DD-EE-0F" becomes "aa:bb:cc:dd:ee:0f".
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2)
            out[i] = ':';
        else if (out[i] >= 'A' && out[i] <= 'F')
            out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

bool checkTerminalName(std::string_view text, std::string &why) {
    if (text.empty()) {
        why = "the terminal name is empty";
        return false;
    }
    // One byte of Name is left for the terminating zero. The limit counts bytes, so a name with
    // multi-byte UTF-8 characters reaches it sooner.
    if (text.size() > sizeof(IPDevice_t::Name) - 1) {
        why = "the terminal name is longer than 247 bytes";
        return false;
    }
    for (unsigned char c : text) {
        if (c == ';') {
            why = "the terminal name holds ';', which the activated-terminal file cannot store";
            return false;
        }
        if (c < 0x20 || c == 0x7F) {
            why = "the terminal name holds a control character";
            return false;
        }
    }
    return true;
}

// ---- the command line ----

std::string commandName(Command c) {
    // parsedCommand builds the same words from the subcommand names given to CLI11. Keep the two
    // alike, or the envelope of a line that fails in the parser names its command differently from
    // one that fails in a later check.
    switch (c) {
        case Command::Ip:
            return "ip";
        case Command::Usb:
            return "usb";
        case Command::Rs232:
            return "rs232";
        case Command::All:
            return "all";
        case Command::ActivateIp:
            return "activate ip";
        case Command::ActivateUsb:
            return "activate usb";
        case Command::ActivateRs232:
            return "activate rs232";
        case Command::Activated:
            return "activated";
        case Command::Doctor:
            return "doctor";
        case Command::Pairs:
            return "pairs";
        case Command::Watch:
            return "watch";
    }
    return "";
}

std::optional<DeviceFilter> parseDeviceFilter(std::string_view text) {
    DeviceFilter f;
    auto colon = text.find(':');
    // A pair has exactly one colon and no slash. Device links such as
    // "/dev/serial/by-path/pci-0000:00:14.0" hold colons too, and the slash sends them on to the
    // port branch.
    bool pairLike = colon != std::string_view::npos && text.find('/') == std::string_view::npos &&
                    text.find(':', colon + 1) == std::string_view::npos;
    if (pairLike) {
        auto v = text.substr(0, colon), p = text.substr(colon + 1);
        // A lone ":" would set neither half and so match any USB terminal whose ids are readable.
        if (v.empty() && p.empty()) return std::nullopt;
        if (!v.empty()) {
            // Once the text looks like a pair, bad hexadecimal is an error and not a second try as
            // a port name: "xyz:1" is refused.
            f.vendor = parseHex16(v);
            if (!f.vendor) return std::nullopt;
        }
        if (!p.empty()) {
            f.product = parseHex16(p);
            if (!f.product) return std::nullopt;
        }
        return f;
    }
    if (text.empty() || text.size() > kMaxPortName) return std::nullopt;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    // Kept as typed, with or without "/dev/", because the text may also be an IP address; matches
    // normalizes it when it is compared with a port.
    f.port = std::string(text);
    return f;
}

bool DeviceFilter::matches(const Terminal &t) const {
    if (port.empty()) {
        // The terminal must have both ids even if the filter names one. They are compared as
        // numbers, so "4ab" equals "04ab", and an unset half accepts any value: "04ab:" takes
        // every product of that vendor.
        if (t.transport != Transport::Usb || t.vendor.empty() || t.product.empty()) return false;
        auto v = parseHex16(t.vendor), p = parseHex16(t.product);
        return v && p && (!vendor || *vendor == *v) && (!product || *product == *p);
    }
    if (t.transport == Transport::Ip) return t.address == port;
    // a port matches with or without /dev/, and by its alias too
    std::string why;
    // Both sides go through normalizePort, so "/dev/ttyS3" finds "ttyS3"; a name it refuses
    // matches nothing. The alias is compared as it stands, so it has to be relative to /dev
    // already.
    auto want = normalizePort(port, why);
    auto have = normalizePort(t.address, why);
    if (!want || !have) return false;
    return *want == *have || (!t.alias.empty() && *want == t.alias);
}

const char *toolVersion() { return VYN_TOOL_VERSION; }

namespace {

// The command the parsed words name, as far as they got; empty before one.
std::string parsedCommand(CLI::App &app) {
    std::string name;
    // Goes down one level per round. With an empty filter CLI11 returns all subcommands, not just
    // the parsed ones, hence the parsed() test. For "activate ip" the rounds give "activate", then
    // "activate ip", and the third finds no further level.
    for (CLI::App *a = &app;;) {
        CLI::App *next = nullptr;
        for (auto *sub : a->get_subcommands({}))
            if (sub->parsed()) next = sub;
        if (!next) break;
        name += (name.empty() ? "" : " ") + next->get_name();
        a = next;
    }
    return name;
}

// --json given anywhere before "--", even on a line that does not parse.
bool wantsJson(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

}  // namespace

ParseResult parseArguments(int argc, const char *const *argv) {
    ParseResult result;
    Options o;

    CLI::App app{"Find the terminals this machine can reach (IP, USB, RS232) and activate one.",
                 "vyn-discover"};
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.set_version_flag("--version", std::string("vyn-discover ") + toolVersion(),
                         "Print the tool's version and exit");
    app.footer(
        "Exit codes: 0 ok, 1 internal, 2 usage, 3 no answer from the terminal, 4 serial "
        "port unusable, 5 nothing activated, 6 activated-terminal file not writable, 7 UDP "
        "port 65003 unusable, 8 no udev, 9 out of resources, 10 doctor found problems; "
        "watch ends with 128 + the signal's number (130 on SIGINT, 143 on SIGTERM).\n"
        "See vyn-discover(1).");

    // CLI11 keeps references to these variables and to the fields of o, and fills them during
    // app.parse. They have to live until then, and nothing may rely on their values earlier.
    std::vector<std::string> authorize;
    std::string device;
    app.add_flag("--json", o.json, "Output JSON for programs instead of a table (schema 1)");
    // An option bound to a vector would otherwise go on taking words: in "--authorize 04ab:0c1d
    // usb" it would swallow the command. Repeating the option still adds pairs.
    app.add_option("--authorize", authorize,
                   "Authorize a USB VID:PID pair (hex, e.g. 04ab:0c1d) before the USB search; "
                   "repeatable")
        ->type_name("VID:PID")
        ->allow_extra_args(false);
    app.add_option("--device", device,
                   "Show only the terminals of a USB pair (VID:PID, VID: or :PID) or of a port or "
                   "address (ttyACM0, /dev/ttyS3, 198.51.100.10)")
        ->type_name("VID:PID|PORT");
    app.add_option("--log", o.logFile, "Write the library's log to FILE")->type_name("FILE");
    app.add_flag("--wide", o.wide,
                 "Add where each terminal is to the table: its USB socket, serial number and "
                 "links, RS232 driver and UART, or IP interface and network");
    bool noProgress = false;
    app.add_flag("--no-progress", noProgress, "No progress indication on standard error");

    auto *ip = app.add_subcommand("ip", "Search the local IPv4 networks");
    auto *usb = app.add_subcommand("usb", "Search the USB serial terminals");
    auto *rs232 = app.add_subcommand("rs232", "Search /dev/ttyS0 to /dev/ttyS31");
    auto *all = app.add_subcommand("all", "The three searches at once, in one table");
    auto *activate = app.add_subcommand("activate", "Record a terminal as the activated one");
    activate->require_subcommand(1, 1);
    // Fallthrough hands an option the subcommand does not know to its parent, so "activate ip
    // --json" climbs from ip through activate to the app, where --json is defined.
    activate->fallthrough();
    auto *aip = activate->add_subcommand("ip", "An IP terminal (stored as given)");
    aip->add_option("--ip", o.ip, "Its IPv4 address")->required();
    aip->add_option("--mac", o.mac, "Its MAC address, 00:11:22:33:44:55")->required();
    aip->add_option("--name", o.name, "Its name, as the IP search shows it")->required();
    aip->add_option("--ssl", o.ssl, "Whether the host should use SSL with it")
        ->check(CLI::IsMember({0, 1}));
    aip->fallthrough();
    // One variable can serve both PORT operands, since activate accepts exactly one subcommand per
    // line.
    std::string portArg;
    auto *ausb = activate->add_subcommand("usb", "A USB terminal (asked its name first)");
    ausb->add_option("PORT", portArg, "Its port as the USB search shows it, e.g. ttyACM0")
        ->required();
    ausb->fallthrough();
    auto *ars = activate->add_subcommand("rs232", "An RS232 terminal (asked its name first)");
    ars->add_option("PORT", portArg, "Its port, e.g. /dev/ttyS3 or ttyS3")->required();
    ars->fallthrough();
    auto *activated = app.add_subcommand("activated", "Show the activated terminal");
    auto *doctor = app.add_subcommand("doctor", "Check what stops a search on this machine");
    auto *pairs = app.add_subcommand("pairs", "List the authorized USB pairs and the udev rules");
    auto *watch = app.add_subcommand(
        "watch",
        "Print terminals as they come and go, until SIGINT or SIGTERM; ends with status "
        "128 + the signal's number (130 on Ctrl-C)");
    watch->add_option("--interval", o.interval, "Seconds between two IP searches, 0.1 to 3600")
        ->check(CLI::Validator(
            [](std::string &v) -> std::string {
                double d = 0;
                char *end = nullptr;
                // strtod sets errno only on a range error and does not clear it, so an old value
                // would make a good number fail.
                errno = 0;
                d = std::strtod(v.c_str(), &end);
                // *end catches trailing text, as in "2.5s". The range is written as a negated
                // "inside" test because NaN, which strtod accepts, fails both comparisons and is
                // thus refused. An empty string returned below means valid.
                if (v.empty() || errno != 0 || *end != '\0' || !(d >= 0.1 && d <= 3600.0))
                    return "'" + printable(v) + "' is not a number of seconds from 0.1 to 3600";
                return {};
            },
            "SECONDS", ""));
    watch->fallthrough();
    for (auto *s : {ip, usb, rs232, all, activated, doctor, pairs}) s->fallthrough();

    // Taken from argv directly, because o.json may still be unset when the parser throws partway
    // through the line.
    const bool json = wantsJson(argc, argv);
    // Ends a bad line: the message goes to standard error and, with --json, an envelope with an
    // empty result list and one error to standard output as well. result.options stays unset,
    // which tells the caller to run nothing.
    auto usage = [&](const std::string &why, const std::string &command) {
        result.err = "vyn-discover: " + why +
                     "\nvyn-discover: run 'vyn-discover --help' for the commands and options\n";
        result.exitCode = kExitUsage;
        if (json)
            result.out = dumpJson(envelope(command, nlohmann::json::array(),
                                           {errorJson("usage", std::nullopt, kExitUsage, why)}));
        return result;
    };

    std::ostringstream out, err;
    // CLI11 reports --help and --version by throwing too. Success derives from ParseError, so its
    // handler has to stand first, or a request for help would end as a usage error.
    try {
        std::vector<std::string> args;
        // CLI11's parse of a vector takes its words from the back, so they are stored in reverse,
        // without the program name.
        for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i]);
        app.parse(args);
    } catch (const CLI::Success &e) {
        // --help and --version: their text on standard output, nothing run
        app.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        result.exitCode = kExitOk;
        return result;
    } catch (const CLI::ParseError &e) {
        const std::string command = parsedCommand(app);
        // CLI11 throws this for a missing option as well as for a missing subcommand. "activate
        // ip" without --mac passes all the tests below and gets CLI11's own message.
        if (dynamic_cast<const CLI::RequiredError *>(&e)) {
            auto left = app.remaining(true);
            // "A subcommand is required" would hide the misspelt command
            if (!left.empty())
                return usage("unknown command '" + printable(left.front()) + "'", command);
            if (command == "activate")
                return usage("activate needs what to activate: ip, usb or rs232", command);
            if (command.empty())
                return usage(
                    "a command is required: ip, usb, rs232, all, activate, activated, doctor, "
                    "pairs or watch",
                    command);
        }
        std::string what = e.what();
        if (!what.empty() && what.back() == '\n') what.pop_back();
        return usage(printable(what), command);
    }

    for (const auto &a : authorize) {
        auto vp = parseVidPid(a);
        if (!vp)
            return usage("--authorize: '" + printable(a) + "' is not VID:PID in hexadecimal",
                         parsedCommand(app));
        o.authorize.push_back(*vp);
    }
    // The count catches an explicit --device "", which would otherwise look like no filter and
    // show everything.
    if (!device.empty() || app.count("--device")) {
        o.device = parseDeviceFilter(device);
        if (!o.device)
            return usage("--device: '" + printable(device) +
                             "' is neither VID:PID, VID:, :PID in hexadecimal nor a port name",
                         parsedCommand(app));
    }
    if (o.logFile.size() > 255)
        return usage("--log: the path is longer than 255 characters", parsedCommand(app));
    if (o.logFile.find('\0') != std::string::npos)
        return usage("--log: bad path", parsedCommand(app));
    o.progress = !noProgress;

    std::string why;
    // Both levels demand exactly one subcommand, so one of these branches is taken. ip and aip are
    // different objects: "activate ip" marks aip and skips this first test.
    if (ip->parsed())
        o.command = Command::Ip;
    else if (usb->parsed())
        o.command = Command::Usb;
    else if (rs232->parsed())
        o.command = Command::Rs232;
    else if (all->parsed())
        o.command = Command::All;
    else if (activated->parsed())
        o.command = Command::Activated;
    else if (doctor->parsed())
        o.command = Command::Doctor;
    else if (pairs->parsed())
        o.command = Command::Pairs;
    else if (watch->parsed())
        o.command = Command::Watch;
    else if (aip->parsed()) {
        o.command = Command::ActivateIp;
        // The three values are checked in a fixed order and the first bad one is reported. Only
        // the MAC address is rewritten; address and name stay as given.
        if (!checkIpv4(o.ip, why)) return usage("--ip: " + why, "activate ip");
        auto mac = normalizeMac(o.mac, why);
        if (!mac) return usage("--mac: " + why, "activate ip");
        o.mac = *mac;
        if (!checkTerminalName(o.name, why)) return usage("--name: " + why, "activate ip");
    } else if (ausb->parsed() || ars->parsed()) {
        o.command = ausb->parsed() ? Command::ActivateUsb : Command::ActivateRs232;
        auto port = normalizePort(portArg, why);
        if (!port) return usage("PORT: " + why, commandName(o.command));
        o.port = *port;
    }
    // Set last, after every check: options with a value mean that the command may run.
    result.options = o;
    return result;
}

}  // namespace vyn::cli

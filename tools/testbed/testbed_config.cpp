/*
 * Turns vyn-testbed's command line into a Config, and config files go through the same path.
 * parseCommandLine cuts the arguments into option and value and hands each pair to applyOption,
 * which passes it to the parser for that kind of terminal or to configFile, which calls
 * applyOption again for each option line. Terminal parsers build a spec, check it and append it to
 * the shared Config, so repeated options add up and later ones are compared with earlier ones. The
 * first failure sets *error and stops the whole parse, with whatever was already added still in
 * the Config.
 */
#include "testbed_config.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vyn::testbed {
namespace {

// There is always at least one part, so callers may read element 0 unchecked: "" gives one empty
// part and "a,,b" gives "a", "" and "b".
std::vector<std::string> split(const std::string &text, char by) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(by, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool isHex4(const std::string &s) {
    if (s.size() != 4) return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char holds
    // for bytes above 0x7f on many platforms.
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Node and alias names become paths under /dev and words of a rule line.
bool isNodeName(const std::string &s) {
    // Refusing '/', '.', quotes and blanks keeps a name to one path component and stops it from
    // ending a quoted word of the rule.
    if (s.empty() || s.size() > 15) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

bool isNumber(const std::string &s, long max, long *out) {
    // Nine digits at most keep std::stol from throwing on overflow, even with a 32-bit long.
    // Leading zeros are accepted, so "007" is 7.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *out = std::stol(s);
    // *out is written even when the number is above max, so it counts only after a true result.
    return *out <= max;
}

// The names go into a reply and a serial answer: any text of one line.
// A USB port path as the kernel names devices: bus-port[.port]... ("1-1.2").
bool isUsbLocation(const std::string &s) {
    std::size_t i = 0;
    // Consumes one to three digits at i and moves i past them, so the checks below walk the text
    // once from left to right.
    const auto number = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) ++i;
        return i > start;
    };
    // The order of the tests matters: the bounds check comes before s[i++], which also steps over
    // the dash. "1234-1" fails here because the fourth digit stands where the dash is expected.
    if (!number() || i >= s.size() || s[i++] != '-' || !number()) return false;
    for (int depth = 1; i < s.size(); ++depth) {
        // Each round takes one ".port", six at most, so a path has up to seven port numbers. In
        // "1-1." the dot is consumed and number() then finds no digit, which refuses the trailing
        // dot.
        if (depth > 6 || s[i++] != '.' || !number()) return false;
    }
    return true;
}

// A serial number as USB devices give them: letters, digits and a few marks.
bool isSerialNumber(const std::string &s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool isTerminalName(const std::string &s) {
    // The limit is in bytes, not characters; bytes above 0x7f pass, so UTF-8 names are possible.
    if (s.empty() || s.size() > 247) return false;
    for (char c : s)
        if (c == '\0' || c == '\r' || c == '\n') return false;
    return true;
}

// "key=value" extras after the first field; every key must be known.
bool extras(const std::vector<std::string> &fields, std::size_t from,
            const std::vector<std::string> &known,
            std::vector<std::pair<std::string, std::string>> *out, std::string *error) {
    // Pairs keep their order and duplicates, and callers assign them in turn, so the last of a
    // repeated key wins. An empty field, as in "A,,silent", is refused as an unknown setting ''.
    for (std::size_t i = from; i < fields.size(); ++i) {
        const std::string &f = fields[i];
        std::size_t eq = f.find('=');
        // Only the first '=' separates, so "name=a=b" has the value "a=b". Without one, substr(0,
        // npos) makes the whole field the key, which is how a bare "silent" works.
        std::string key = f.substr(0, eq), value = eq == std::string::npos ? "" : f.substr(eq + 1);
        bool ok = false;
        for (const auto &k : known) ok = ok || k == key;
        if (!ok) {
            *error = "unknown setting '" + key + "'";
            return false;
        }
        out->emplace_back(key, value);
    }
    return true;
}

bool ipOption(Config &config, const std::string &value, std::string *error) {
    long count = 0;
    const bool numeric =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    // Checked before the loop so that a huge count never starts filling the list. A value of
    // digits alone is taken as a count, never as a name; "0" is valid and adds nothing.
    if (numeric && !isNumber(value, static_cast<long>(kMaxIpSources), &count)) {
        *error = "--ip: at most " + std::to_string(kMaxIpSources) + " terminals";
        return false;
    }
    if (numeric) {
        for (long i = 0; i < count; ++i) {
            IpTerminalSpec t;
            // Numbering follows the whole list, named terminals included: after "--ip 2", "--ip 3"
            // adds IP-Terminal-3 to IP-Terminal-5.
            t.name = "IP-Terminal-" + std::to_string(config.ip.size() + 1);
            config.ip.push_back(t);
        }
    } else {
        // NAME[,from=ADDR][,mac=XX:..][,delay=MS][,fault=F][,silent]
        auto fields = split(value, ',');
        IpTerminalSpec t;
        t.name = fields[0];
        if (!isTerminalName(t.name)) {
            *error = "--ip: a number of terminals or NAME[,setting=value...], not '" + value + "'";
            return false;
        }
        std::vector<std::pair<std::string, std::string>> kv;
        if (!extras(fields, 1, {"from", "mac", "delay", "fault", "silent"}, &kv, error))
            return false;
        // These settings are stored as text without a check of their form here; "silent" counts by
        // its presence alone.
        for (const auto &[k, v] : kv) {
            if (k == "from") t.from = v;
            if (k == "mac") t.mac = v;
            if (k == "delay") t.delayMs = v;
            if (k == "fault") t.fault = v;
            if (k == "silent") t.silent = true;
        }
        config.ip.push_back(t);
    }
    // The check above sees one option only; this one covers the sum. "--ip 150" followed by "--ip
    // 100" passes it twice and fails here at 250.
    if (config.ip.size() > kMaxIpSources) {
        *error = "--ip: at most " + std::to_string(kMaxIpSources) + " terminals";
        return false;
    }
    return true;
}

bool usbOption(Config &config, const std::string &value, std::string *error) {
    // VID:PID:PORT[,alias=NAME][,name=TEXT][,location=PATH][,serial=TEXT]
    auto fields = split(value, ',');
    auto ids = split(fields[0], ':');
    if (ids.size() != 3 || !isHex4(ids[0]) || !isHex4(ids[1]) || !isNodeName(ids[2])) {
        *error =
            "--usb: VID:PID:PORT[,alias=NAME][,name=TEXT][,location=PATH][,serial=TEXT] (e.g. "
            "04ab:0c1d:ttyACM0), not '" +
            value + "'";
        return false;
    }
    // Positional initialisation in the field order of UsbTerminalSpec: vendor, product, port,
    // alias, name, location, serial. All are strings, so reordering the struct would still compile
    // and mix them up.
    UsbTerminalSpec t{ids[0], ids[1], ids[2], "", "USB-Terminal-" + ids[2], "", ""};
    std::vector<std::pair<std::string, std::string>> kv;
    if (!extras(fields, 1, {"alias", "name", "location", "serial"}, &kv, error)) return false;
    for (const auto &[k, v] : kv) {
        if (k == "alias") t.alias = v;
        if (k == "name") t.name = v;
        if (k == "location") t.location = v;
        if (k == "serial") t.serial = v;
    }
    // Checks run after all settings are assigned, so they see the final values. An empty location,
    // serial or alias means none and passes, whereas "name=" wipes the default name and is refused
    // below.
    if (!t.location.empty() && !isUsbLocation(t.location)) {
        *error = "--usb: bad location '" + t.location + "' (a USB port path such as 1-1.2)";
        return false;
    }
    if (!t.serial.empty() && !isSerialNumber(t.serial)) {
        *error = "--usb: bad serial '" + t.serial + "' (letters, digits, '.', '_', '-')";
        return false;
    }
    if (!t.alias.empty() && !isNodeName(t.alias)) {
        *error = "--usb: bad alias '" + t.alias + "'";
        return false;
    }
    if (!isTerminalName(t.name)) {
        *error = "--usb: bad name '" + t.name + "'";
        return false;
    }
    // The new terminal is not in the list yet, so it cannot clash with itself.
    for (const auto &u : config.usb) {
        if (u.port == t.port || (!t.alias.empty() && (u.alias == t.alias || u.port == t.alias))) {
            *error = "--usb: " + t.port + " twice";
            return false;
        }
        if (!t.location.empty() && u.location == t.location) {
            *error = "--usb: two devices on " + t.location;
            return false;
        }
    }
    config.usb.push_back(t);
    if (config.usb.size() > kMaxUsb) {
        *error = "--usb: at most " + std::to_string(kMaxUsb) +
                 " terminals (umockdev tracks at most 50 descriptors per process; the 32 "
                 "RS232 ports are always there)";
        return false;
    }
    return true;
}

bool rs232Option(Config &config, const std::string &value, std::string *error) {
    // ttySn[,name=TEXT]
    auto fields = split(value, ',');
    std::string port = fields[0];
    if (port.rfind("/dev/", 0) == 0) port = port.substr(5);
    long n = 0;
    // substr(4) is reached only once the prefix has matched, so it cannot throw; a bare "ttyS"
    // leaves "", which isNumber refuses.
    if (port.rfind("ttyS", 0) != 0 || !isNumber(port.substr(4), 31, &n)) {
        *error = "--rs232: ttyS0 .. ttyS31[,name=TEXT], not '" + value + "'";
        return false;
    }
    Rs232TerminalSpec t{static_cast<int>(n), "RS232-Terminal-" + std::to_string(n)};
    std::vector<std::pair<std::string, std::string>> kv;
    if (!extras(fields, 1, {"name"}, &kv, error)) return false;
    // "name" is the only key extras lets through here, so the key needs no test.
    for (const auto &[k, v] : kv) t.name = v;
    if (!isTerminalName(t.name)) {
        *error = "--rs232: bad name '" + t.name + "'";
        return false;
    }
    // Ports are compared as numbers, so "ttyS07" and "/dev/ttyS7" count as the same one.
    for (const auto &r : config.rs232) {
        if (r.port == t.port) {
            *error = "--rs232: ttyS" + std::to_string(n) + " twice";
            return false;
        }
    }
    config.rs232.push_back(t);
    return true;
}

bool configFile(Config &config, const std::string &path, std::string *error, int depth) {
    // The command line's file has depth 0 and each nested one adds 1, so five levels are read and
    // a file that includes itself ends with this error instead of endless recursion.
    if (depth > 4) {
        *error = path + ": files include each other too deeply";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    // The count goes up on skipped lines too, so the number in an error matches the line in the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        std::size_t space = line.find_first_of(" \t");
        std::string option = line.substr(0, space);
        // Trailing blanks are already cut, so after an option a separator always has text behind
        // it. A '#' later in the line belongs to the value.
        std::string value =
            space == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", space));
        // The dashes are optional in a file, but '=' does not separate here: "usb=..." would be
        // looked up as one option name.
        if (option.rfind("--", 0) == 0) option = option.substr(2);
        // A nested failure gains a prefix at each level, for example "a.conf:3: b.conf:1: ...",
        // leading from the outer file to the bad line.
        if (!applyOption(config, option, value, error, depth + 1)) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace

bool applyOption(Config &config, const std::string &option, const std::string &value,
                 std::string *error, int depth) {
    if (option == "ip") return ipOption(config, value, error);
    if (option == "usb") return usbOption(config, value, error);
    if (option == "rs232") return rs232Option(config, value, error);
    if (option == "config") return configFile(config, value, error, depth);
    if (option == "activated") {
        // An empty value is accepted and means no file, so a later empty one cancels an earlier
        // choice.
        config.activatedFile = value;
        return true;
    }
    if (option == "workdir") {
        if (value.empty()) {
            *error = "--workdir needs a folder";
            return false;
        }
        config.workdir = value;
        return true;
    }
    // The conditional picks the member itself, so the assignment lands in that flag. The value is
    // not read.
    if (option == "quiet" || option == "clean-home") {
        (option == "quiet" ? config.quiet : config.cleanHome) = true;
        return true;
    }
    *error = "unknown option '" + option + "'";
    return false;
}

bool parseCommandLine(int argc, char **argv, Config &config, std::string *error) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Must come before the prefix test below, which "--" would also pass, making it an option
        // with an empty name.
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0) break;  // the command, without "--"
        std::string option = arg.substr(2), value;
        std::size_t eq = option.find('=');
        // Cuts at the first '=' only, so "--usb=04ab:0c1d:ttyACM0,alias=pos" keeps "alias=pos" in
        // the value. The two flags never take the next word, or "--quiet ls" would swallow the
        // command.
        if (eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
        } else if (option != "quiet" && option != "clean-home") {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (!applyOption(config, option, value, error)) return false;
    }
    // From here words are copied untouched, so the command's own "--" options reach it.
    for (; i < argc; ++i) config.command.push_back(argv[i]);
    if (config.command.empty()) {
        *error = "no command given (vyn-testbed [options] -- COMMAND [ARGS...])";
        return false;
    }
    return true;
}

void printUsage() {
    // The text is itself the format string, so a literal percent sign in it must be doubled. Its
    // limits, such as 16 USB terminals and ttyS31, are typed by hand and must follow changes to
    // the checks.
    std::fprintf(
        stderr,
        "usage: vyn-testbed [options] [--] COMMAND [ARGS...]\n"
        "Runs COMMAND in a sandbox of its own with simulated terminals: a private network\n"
        "(198.51.100.0/24), /dev, /tmp, /run/lock and /etc, overlays over the home and the\n"
        "working folder, the rest of the machine read-only, and a umockdev testbed with\n"
        "/dev/ttyS0..31. Exits with COMMAND's exit status.\n"
        "  --ip N | --ip NAME[,from=ADDR][,mac=XX:XX:..][,delay=MS][,fault=F][,silent]\n"
        "                      IP terminals (faults: see vyn-terminal-sim ip --help)\n"
        "  --usb VID:PID:PORT[,alias=NAME][,name=TEXT][,location=PATH][,serial=TEXT]\n"
        "                      a USB terminal on /dev/PORT; alias adds a udev rule naming\n"
        "                      /dev/NAME and vynutilities.properties in the working directory\n"
        "                      (at most 16: umockdev tracks 50 descriptors per process);\n"
        "                      location puts it on a USB port path (1-1.2), serial gives\n"
        "                      it a serial number (default: none, as CH340 adapters)\n"
        "  --rs232 ttySn[,name=TEXT]\n"
        "                      a terminal on /dev/ttySn (the other ports stay silent)\n"
        "  --activated FILE    the activated-terminal file the command starts with\n"
        "  --workdir DIR       the folder COMMAND starts in (overlaid; default: the current\n"
        "                      one; not / nor a folder of /dev, /proc, /sys or /run)\n"
        "  --clean-home        an empty home instead of an overlay of the real one\n"
        "  --config FILE       more options, one per line: 'usb 04ab:0c1d:ttyACM0', '# ...'\n"
        "  --quiet             no summary on stderr\n"
        "Every option may be repeated.\n");
}

}  // namespace vyn::testbed

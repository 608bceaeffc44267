/*
 * Turns raw udev, sysfs and netlink values into the readable fields of a terminal's Where, with no
 * I/O of its own beyond calls on the NetSource it is handed. The serial half decodes attribute
 * strings and sorts device links. The IP half matches a terminal's address against the local
 * networks in NetFacts and asks for a route only when none holds it. IPv4 addresses are handled in
 * host order throughout and converted only where inet_pton and inet_ntop need network order.
 */
#include "where.h"

#include <arpa/inet.h>
#include <linux/serial_core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace vyn::cli {

namespace {

// Accepts a whole non-negative number, with trailing spaces or newlines allowed because sysfs
// attributes usually end in one: "4\n" gives 4, "4x" gives nothing. errno is cleared first since
// strtol sets it on overflow but never resets it.
std::optional<long> parseNumber(const char *text, int base) {
    if (!text || !*text) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, base);
    while (*end == '\n' || *end == ' ') ++end;
    if (errno != 0 || end == text || *end != '\0' || v < 0) return std::nullopt;
    return v;
}

}  // namespace

std::string uartName(const char *typeAttribute) {
    // the names the 8250 driver gives its types (uart_config), for the types
    // a till's ports have; any other is still told by its number
    struct Known {
        long type;
        const char *name;
    };
    static const Known kKnown[] = {
        {PORT_8250, "8250"},
        {PORT_16450, "16450"},
        {PORT_16550, "16550"},
        {PORT_16550A, "16550A"},
        {PORT_CIRRUS, "Cirrus"},
        {PORT_16650, "ST16650"},
        {PORT_16650V2, "ST16650V2"},
        {PORT_16750, "TI16750"},
        {PORT_STARTECH, "Startech"},
        {PORT_16C950, "16C950/954"},
        {PORT_16654, "ST16654"},
        {PORT_16850, "XR16850"},
        {PORT_RSA, "RSA"},
        {PORT_NS16550A, "NS16550A"},
        {PORT_XSCALE, "XScale"},
        {PORT_XR17D15X, "XR17D15X"},
        {PORT_XR17V35X, "XR17V35X"},
        {PORT_16550A_FSL64, "16550A_FSL64"},
        {PORT_AMBA, "AMBA"},
        {PORT_PCH_8LINE, "PCH 8-line"},
        {PORT_PCH_2LINE, "PCH 2-line"},
    };
    auto type = parseNumber(typeAttribute, 10);
    if (!type || *type == PORT_UNKNOWN) return {};
    for (const auto &k : kKnown)
        if (k.type == *type) return k.name;
    return "type " + std::to_string(*type);
}

std::optional<int> usbInterfaceNumber(const char *bInterfaceNumber, const std::string &sysname) {
    if (auto n = parseNumber(bInterfaceNumber, 16); n && *n <= 255) return static_cast<int>(*n);
    // "1-1.2:1.0": configuration 1, interface 0
    auto colon = sysname.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    // The search starts at the colon because the port path before it can hold dots too: in
    // "1-1.2:1.0" the first dot belongs to the path.
    auto dot = sysname.find('.', colon);
    if (dot == std::string::npos) return std::nullopt;
    std::string part = sysname.substr(dot + 1);
    // Digits only, and at most three of them, so atoi below can neither fail nor overflow.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
        part.size() > 3)
        return std::nullopt;
    return std::atoi(part.c_str());
}

void pickSerialLinks(const std::vector<std::string> &devlinks, Where &w) {
    static const std::string kById = "/dev/serial/by-id/", kByPath = "/dev/serial/by-path/";
    for (const auto &l : devlinks) {
        if (l.size() > kById.size() && l.compare(0, kById.size(), kById) == 0)
            w.byId.push_back(l);
        else if (l.size() > kByPath.size() && l.compare(0, kByPath.size(), kByPath) == 0)
            w.byPath.push_back(l);
    }
    for (auto *list : {&w.byId, &w.byPath}) {
        // std::unique drops only neighbouring duplicates, so the sort has to come first.
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
}

namespace {

uint32_t maskOf(int prefix) {
    // The ends are handled apart because shifting a 32-bit value by 32 is undefined. For prefix
    // 24, 1u << 8 is 256, less 1 is 0xFF, inverted 0xFFFFFF00.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return ~((1u << (32 - prefix)) - 1);
}

const LocalLink *linkOf(const NetFacts &facts, unsigned index) {
    for (const auto &l : facts.links)
        if (l.index == index) return &l;
    return nullptr;
}

void describeLink(const LocalLink &l, Where &w) {
    w.interface = l.name;
    w.kind = l.kind;
    w.isVirtual = !l.kind.empty() || l.loopback || l.virtualType;
}

}  // namespace

std::string networkText(uint32_t address, int prefix) {
    prefix = std::clamp(prefix, 0, 32);
    in_addr a{htonl(address & maskOf(prefix))};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

bool placeIp(const NetFacts &facts, uint32_t terminal, std::optional<unsigned> routeOut, Where &w) {
    const LocalAddress *best = nullptr;
    const LocalLink *bestLink = nullptr;
    for (const auto &a : facts.addresses) {
        const LocalLink *l = linkOf(facts, a.index);
        if (!l || l->loopback) continue;
        const uint32_t mask = maskOf(a.prefix);
        // Both sides are masked, as a.address is the interface's own address with its host bits
        // set.
        if ((a.address & mask) != (terminal & mask)) continue;
        // A /24 beats a /16 that also holds the terminal; the index breaks ties so the result
        // doesn't depend on the order of the list.
        if (!best || a.prefix > best->prefix ||
            (a.prefix == best->prefix && a.index < best->index)) {
            best = &a;
            bestLink = l;
        }
    }
    // Loopback is not skipped here: a route that leaves through it is reported as such, and
    // describeLink marks it virtual.
    if (!best && routeOut) {
        bestLink = linkOf(facts, *routeOut);
        if (!bestLink) return false;
        for (const auto &a : facts.addresses)
            if (a.index == *routeOut) {
                best = &a;
                break;
            }
    }
    if (!bestLink) return false;
    describeLink(*bestLink, w);
    // An interface reached by route may have no IPv4 address; the network is then empty, yet the
    // terminal counts as placed.
    w.network = best ? networkText(best->address, best->prefix) : "";
    return true;
}

void describeIp(std::vector<Terminal> &terminals, NetSource &net) {
    std::optional<NetFacts> facts;
    for (auto &t : terminals) {
        if (t.transport != Transport::Ip) continue;
        in_addr a{};
        if (inet_pton(AF_INET, t.address.c_str(), &a) != 1) continue;
        // Fetched at the first address that parses, then reused, so a list without one costs no
        // netlink request.
        if (!facts) facts = net.facts();
        const uint32_t address = ntohl(a.s_addr);
        // The first try passes no route; routeOut is queried only once it has failed, and w is
        // still untouched then.
        if (!placeIp(*facts, address, std::nullopt, t.where))
            placeIp(*facts, address, net.routeOut(address), t.where);
    }
}

}  // namespace vyn::cli

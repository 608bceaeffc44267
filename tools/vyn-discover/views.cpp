/*
 * Renders terminals and search outcomes as an aligned text table or as JSON. Table text passes
 * through printable before it is measured, because displayWidth counts code points and a raw
 * control character would break the alignment. JSON takes the strings as they are and leaves
 * invalid UTF-8 to the dump functions. searchJson puts the pieces together: toJson for each
 * terminal, errorJson for each failed search, and envelope around both.
 */
#include "views.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vyn::cli {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t utf8Sequence(std::string_view s, std::size_t i, uint32_t &cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF decodes
    // to 0x2F, which is below 0x80, so it is refused.
    uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps s[i + k] below
    // within bounds.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. E2 80 AE starts as 0x2, becomes 0x80 and then
        // 0x202E, one of the bidirectional controls.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Besides overlong forms this refuses surrogates and values past the Unicode range, such as F4
    // 90 80 80, which decodes to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void appendEscape(std::string &out, unsigned char b) {
    // Backslash, x, two digits and the terminating zero.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", b);
    out += hex;
}

// The Unicode bidirectional controls (the Bidi_Control property): shown raw,
// they reorder the rest of the line, so a name could make the table say
// something it does not hold.
bool isBidiControl(uint32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void appendCodePoint(std::string &out, uint32_t cp) {
    // room for any 32-bit value, though only the bidirectional controls
    // (four digits) come here
    char hex[11];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
    out += hex;
}

}  // namespace

// Walks the text one sequence at a time and copies, escapes or doubles it. The output can be
// longer than the input, so the reserve is only a first guess.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        std::size_t n = utf8Sequence(text, i, cp);
        if (n == 0) {
            // Only one byte is skipped, so decoding can pick up again at the next: C3 41 gives
            // \xc3 and then a plain A.
            appendEscape(out, static_cast<unsigned char>(text[i]));
            ++i;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == '\\') {
            // The backslash is doubled so that a name holding the four characters \x1b cannot be
            // mistaken for an escaped ESC byte. Controls are escaped byte by byte, so U+009B comes
            // out as \xc2\x9b.
            if (cp == '\\')
                out += "\\\\";
            else
                for (std::size_t k = 0; k < n; ++k)
                    appendEscape(out, static_cast<unsigned char>(text[i + k]));
            i += n;
        } else if (isBidiControl(cp)) {
            appendCodePoint(out, cp);
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes, one for each code point: the two bytes
// C3 A9 count as one column.
std::size_t displayWidth(std::string_view s) {
    std::size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

std::pair<std::string, std::string> wideCells(const Terminal &t) {
    const Where &w = t.where;
    std::vector<std::string> detail;
    std::string location;
    // A link without a slash is returned whole, since npos + 1 is 0.
    auto baseName = [](const std::string &link) { return link.substr(link.rfind('/') + 1); };
    switch (t.transport) {
        case Transport::Usb:
            location = w.usbPath;
            if (w.usbInterface) detail.push_back("interface " + std::to_string(*w.usbInterface));
            detail.push_back(w.serial.empty() ? "no serial number" : "serial " + w.serial);
            for (const auto &l : w.byId) detail.push_back("by-id " + baseName(l));
            for (const auto &l : w.byPath) detail.push_back("by-path " + baseName(l));
            break;
        case Transport::Rs232:
            location = w.driver;
            detail.push_back(w.uart.empty() ? "no UART" : "UART " + w.uart);
            break;
        case Transport::Ip:
            location = w.interface;
            // The network is shown only behind an interface name; without one the location stays
            // empty and is printed as "-".
            if (!w.interface.empty() && !w.network.empty()) location += " " + w.network;
            if (w.isVirtual) detail.push_back(w.kind.empty() ? "virtual" : "virtual, " + w.kind);
            break;
    }
    std::string joined;
    for (const auto &d : detail) joined += (joined.empty() ? "" : ", ") + d;
    // Escaping comes after joining, so it covers the driver, serial and link names at once. An
    // empty detail stays empty, unlike an empty location.
    return {location.empty() ? "-" : printable(location), printable(joined)};
}

// Works in two passes, because a column's width is known only when all its cells are: first the
// rows are built and measured, then they are written.
std::string formatTable(const std::vector<Terminal> &terminals, bool wide) {
    if (terminals.empty()) return "no terminal found\n";
    struct Row {
        std::vector<std::string> cells;
        bool mark;
    };
    std::vector<Row> rows;
    rows.push_back({{"TYPE", "NAME", "PORT/ADDRESS", "ALIAS/MAC"}, false});
    if (wide) rows.back().cells.insert(rows.back().cells.end(), {"LOCATION", "DETAIL"});
    for (const auto &t : terminals) {
        Row r{{transportName(t.transport), printable(t.name), printable(t.address),
               printable(t.transport == Transport::Ip ? t.mac : t.alias)},
              t.activated};
        if (wide) {
            auto [location, detail] = wideCells(t);
            r.cells.push_back(std::move(location));
            r.cells.push_back(std::move(detail));
        }
        rows.push_back(std::move(r));
    }
    // The header sets the column count and the loops index each row by it, so a column added to
    // the header must be added to the terminal rows too.
    const std::size_t columns = rows.front().cells.size();
    std::vector<std::size_t> width(columns);
    for (const auto &r : rows)
        for (std::size_t c = 0; c < columns; ++c)
            width[c] = std::max(width[c], displayWidth(r.cells[c]));
    std::string out;
    bool anyMarked = false;
    for (const auto &r : rows) {
        std::string line = r.mark ? "* " : "  ";
        anyMarked = anyMarked || r.mark;
        for (std::size_t c = 0; c < columns; ++c) {
            line += r.cells[c];
            // Pads to the column's width plus a gap of two: "T1" in a column of width 8 gets 8
            // spaces. The last column needs no padding.
            if (c + 1 < columns) line.append(width[c] - displayWidth(r.cells[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    out += std::to_string(terminals.size()) + (terminals.size() == 1 ? " terminal" : " terminals");
    out += anyMarked ? "; * = activated\n" : "\n";
    return out;
}

// Members depend on the transport: IP has address, mac and useSsl, the others have port, and alias
// is for USB alone. Unknown vendor and product ids are left out, while whereJson writes null for
// an unknown text.
nlohmann::json toJson(const Terminal &t) {
    nlohmann::json j;
    j["transport"] = transportName(t.transport);
    j["name"] = t.name;
    if (t.transport == Transport::Ip) {
        j["address"] = t.address;
        j["mac"] = t.mac;
        j["useSsl"] = t.useSsl;
    } else {
        j["port"] = t.address;
        if (t.transport == Transport::Usb) {
            j["alias"] = t.alias;
            if (!t.vendor.empty()) j["vendor"] = t.vendor;
            if (!t.product.empty()) j["product"] = t.product;
        }
    }
    j["activated"] = t.activated;
    j["where"] = whereJson(t.transport, t.where);
    return j;
}

nlohmann::json whereJson(Transport transport, const Where &w) {
    // Both branches are spelled out as json because the conditional operator needs one common
    // type.
    auto orNull = [](const std::string &s) {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
    };
    switch (transport) {
        case Transport::Usb:
            return {{"usbPath", orNull(w.usbPath)},
                    {"usbInterface",
                     w.usbInterface ? nlohmann::json(*w.usbInterface) : nlohmann::json(nullptr)},
                    {"serial", orNull(w.serial)},
                    {"byId", w.byId},
                    {"byPath", w.byPath}};
        case Transport::Rs232:
            return {{"driver", orNull(w.driver)}, {"uart", orNull(w.uart)}};
        case Transport::Ip:
            // Leaves the switch for the return below it, which keeps a return on the path after
            // the switch as well.
            break;
    }
    return {{"interface", orNull(w.interface)},
            {"network", orNull(w.network)},
            {"virtual", w.isVirtual},
            {"kind", orNull(w.kind)}};
}

// The replace handler writes U+FFFD for invalid UTF-8. The library's default handler would throw,
// and one odd terminal name would then cost the whole output.
std::string dumpJson(const nlohmann::json &j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string dumpJsonLine(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json envelope(const std::string &command, nlohmann::json results, nlohmann::json errors) {
    nlohmann::json j;
    j["schema"] = kJsonSchemaVersion;
    j["revision"] = kJsonRevision;
    j["command"] = command.empty() ? nlohmann::json(nullptr) : nlohmann::json(command);
    j["results"] = std::move(results);
    j["errors"] = std::move(errors);
    return j;
}

nlohmann::json errorJson(const std::string &source, std::optional<int> code, int exit,
                         const std::string &message) {
    return {{"source", source},
            {"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)},
            {"exit", exit},
            {"message", message}};
}

// A failed search does not hide the others: their terminals still go into results, so one envelope
// can hold both results and errors.
nlohmann::json searchJson(const std::string &command, const std::vector<SearchOutcome> &outcomes) {
    nlohmann::json terminals = nlohmann::json::array();
    nlohmann::json errors = nlohmann::json::array();
    for (const auto &o : outcomes) {
        for (const auto &t : o.terminals) terminals.push_back(toJson(t));
        // A search that gave up is reported with the buffer code, whatever o.code holds.
        if (!o.ok())
            errors.push_back(errorJson(transportName(o.transport),
                                       o.gaveUp ? VYN_ERR_BUFFER_TOO_SMALL : o.code,
                                       outcomeExitCode(o), outcomeMessage(o)));
    }
    return envelope(command, std::move(terminals), std::move(errors));
}

}  // namespace vyn::cli

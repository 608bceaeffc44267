// The views of vyn-discover's results: the aligned table for people and the
// JSON envelope for programs, with the text made safe for a terminal.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "results.h"

namespace vyn::cli {

// Terminal-safe text: control characters (C0, DEL, C1) and invalid UTF-8
// bytes become \xNN, and the bidirectional controls \uNNNN, so a terminal's
// name can neither drive the user's terminal nor reorder what it shows.
std::string printable(std::string_view text);
// Columns a printable() text takes (code points; every text here is printable()).
std::size_t displayWidth(std::string_view printableText);

// The aligned table for people, with the activated terminal marked "*";
// wide adds where each terminal is (LOCATION, DETAIL; see wideCells).
std::string formatTable(const std::vector<Terminal> &terminals, bool wide = false);
// The two cells --wide adds: USB "1-1.2" and "interface 0, no serial number,
// by-id NAME, by-path NAME"; RS232 the driver and "UART 16550A" or "no
// UART"; IP "v2 203.0.113.0/24" and "virtual, veth". "-": not known.
std::pair<std::string, std::string> wideCells(const Terminal &t);
// The same as JSON (invalid UTF-8 replaced when it is dumped); "where" as
// its transport has it.
nlohmann::json toJson(const Terminal &t);
nlohmann::json whereJson(Transport transport, const Where &w);
std::string dumpJson(const nlohmann::json &j);
// The same on one line (watch's envelopes, one per line).
std::string dumpJsonLine(const nlohmann::json &j);

// ---- the JSON envelope ----
// Every --json output is one envelope (watch: one per round, one per line):
//   {"schema": 1, "revision": 2, "command": "ip", "results": [...], "errors": [...]}
// described by vyn-discover.schema.json. A change of its shape is a new
// schema; members added to it, which schema 1's readers ignore, a new revision.
constexpr int kJsonSchemaVersion = 1;
constexpr int kJsonRevision = 2;
// command empty: not known (a usage error before the command); null in JSON.
nlohmann::json envelope(const std::string &command, nlohmann::json results,
                        nlohmann::json errors = nlohmann::json::array());
// One entry of "errors". source: "usage", "ip", "usb", "rs232", "library" or
// "system"; code: the library's result, or none when the library was not asked.
nlohmann::json errorJson(const std::string &source, std::optional<int> code, int exit,
                         const std::string &message);
// The searches' terminals as results, their failures as errors.
nlohmann::json searchJson(const std::string &command, const std::vector<SearchOutcome> &outcomes);

}  // namespace vyn::cli

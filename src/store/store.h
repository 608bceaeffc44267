// The activated-terminal file: its location, its grammar, its writers.
//
// Choices where the contract leaves room (the writers' and the reader's own
// choices, and their codes, are told in store/activation.cpp beside their
// code):
//  - Unusable numbers: "Type" (and "UseSsl") that holds no decimal digit or
//    lies outside int is treated as absent (parseDecimalInt): getActivatedDevice
//    then leaves *type alone and still returns 1; the IP search marks nothing
//    without a type and keeps the caller's UseSsl without a usable "UseSsl".
//  - One path limit: readActivatedFile's pathLimit is the size of the fixed
//    buffer its caller builds the path in (kFixedPathBuffer for
//    activateIPDevice and the IP search), so whatever one writes the other
//    can read; a path that does not fit is never cut, it counts as a file
//    that cannot be opened.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store {

// Key/value table read from the file by the grammar of the file: "key=value;"
// entries, first occurrence of a key wins, byte-exact, ordered by key bytes.
using KeyValues = std::map<std::string, std::string>;
KeyValues parseKeyValues(std::string_view text);

// Decimal conversion used for "Type" and "UseSsl": leading white space and a
// sign allowed, stops at the first non-digit. nullopt when there is no digit or
// the value lies outside int; callers then treat the key as absent.
std::optional<int> parseDecimalInt(std::string_view text);

// Home directory of the real user (re-entrant user-database lookup);
// nullopt when there is no entry or it has no home directory.
std::optional<std::string> realUserHome();

inline constexpr const char *kDirSuffix = "/.QuenduroMarquetile";
inline constexpr const char *kFileSuffix = "/.QuenduroMarquetile/MarquetileLinux.txt";

// These helpers log nothing and may throw std::bad_alloc; the exported
// functions that use them catch it (result 8).
//
// Whole contents of the activated-terminal file, or nullopt when it cannot be
// opened for reading (no user entry, no home, no file). pathLimit, when not 0,
// is the size of the fixed path buffer the caller assembles the path in: a
// path that does not fit it (with its NUL) is treated as unopenable.
std::optional<std::string> readActivatedFile(std::size_t pathLimit = 0);

// Size of the fixed path buffer of activateIPDevice and the IP search.
inline constexpr std::size_t kFixedPathBuffer = 512;

// "<home>/.QuenduroMarquetile" and "<home>/.QuenduroMarquetile/MarquetileLinux.txt".
std::string directoryPath(const std::string &home);
std::string filePath(const std::string &home);

// Whole contents of a file, or nullopt when it cannot be opened for reading.
std::optional<std::string> readWholeFile(const std::string &path);

// Creates the directory (mode 0777 less the umask) and logs "Create project
// dir: OK" or "Create project dir: KO (Maybe directory already exists)".
void createProjectDirectory(const std::string &home);

// Replaces the file with one holding line. A file the caller may not write
// (mode 0444 for a caller without CAP_DAC_OVERRIDE) is left as it is and the
// result is false, as an open for writing would fail. Otherwise a temporary
// file in the same directory (so the directory must be writable, as the
// library's own directory is; unnamed until it is whole where the system
// allows it) gets the old file's permission bits, the line, an fsync, and is
// renamed over the file; a symbolic link at path is kept and the file it
// names is replaced. False on any failure (creating, writing, syncing,
// closing or renaming, a file-size limit included), and then the temporary
// file is removed and the previous file is left exactly as it was.
bool writeActivatedLine(const std::string &path, const std::string &line);

}  // namespace vyn::store

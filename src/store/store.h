// The activated-terminal file: its location, its grammar, its writers.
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

// Whole contents of the activated-terminal file, or nullopt when it cannot be
// opened for reading (no user entry, no home, no file). pathLimit, when not 0,
// is the size of the fixed path buffer the caller assembles the path in: a
// path that does not fit it (with its NUL) is treated as unopenable.
std::optional<std::string> readActivatedFile(std::size_t pathLimit = 0);

}  // namespace vyn::store

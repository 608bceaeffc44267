// The UUCP lock file of a serial port: its name and the process id it gives.
// Pure, and built on its own (system headers only), so that vyn-discover
// reads a lock file exactly as the library does without taking anything
// else of the library's internals.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::serial {

// The process id a lock file's contents give: ASCII digits after optional
// blanks, ended by the end of the file or white space (anything after that,
// such as minicom's program and user names, is ignored); or, for exactly 4
// bytes among which a zero byte (a process id below 2^24 always has one, an
// ASCII lock never), the old binary form in the machine's byte order.
// nullopt when neither gives an id above 0 that fits an int.
std::optional<long> lockFilePid(std::string_view contents);

// "LCK.." + the path's file name; empty for a path that ends in "/".
std::string lockFileName(std::string_view devicePath);

// The lock folders looked in, in this order.
inline constexpr const char *kLockFolders[] = {"/run/lock", "/var/lock"};

// Enough of a lock file for every form in use: "%10d\n" (HDB), minicom's
// "%10ld minicom user\n", the 4-byte binary id.
inline constexpr std::size_t kLockFileStart = 64;

}  // namespace vyn::serial

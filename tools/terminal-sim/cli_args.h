// Argument helpers shared by the modes of vyn-terminal-sim.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

namespace termsim {

// A whole decimal number within [lo, hi].
inline bool parseNumber(const std::string &text, long lo, long hi, long *out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace termsim

// Small helpers of the hardening tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "VynUtilities.h"
#include "store/store.h"

namespace vyn::hardening {

inline std::string readWhole(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The current log, whole.
inline std::string logText() { return readWhole(g_fLogPath); }

// The activated-terminal file of the real user (a tmpfs home in the sandbox).
inline std::string activatedFile() {
    return readWhole(*vyn::store::realUserHome() + vyn::store::kFileSuffix);
}

}  // namespace vyn::hardening

// Small helpers of the hardening tests.
#pragma once

#include <string>

#include "VynUtilities.h"
#include "store/store.h"
#include "testkit/files.h"

namespace vyn::test {

// The current log, whole.
inline std::string logText() { return readFile(g_fLogPath); }

// The activated-terminal file of the real user (a tmpfs home in the sandbox).
inline std::string activatedFile() {
    return readFile(*vyn::store::realUserHome() + vyn::store::kFileSuffix);
}

}  // namespace vyn::test

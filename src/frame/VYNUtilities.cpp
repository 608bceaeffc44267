// Load and unload hooks and the exported data of the log.
#include "VynUtilities.h"

#include <cstdlib>
#include <cstring>

#include "frame/c_boundary.h"
#include "frame/log.h"
#include "local/authorized.h"

FILE *g_fLogFile = nullptr;
char g_fLogPath[256] = {};

namespace {

constexpr const char kDefaultLogPath[] = "/tmp/VYNUtilities.txt";

void useDefaultLogPath() { std::memcpy(g_fLogPath, kDefaultLogPath, sizeof kDefaultLogPath); }

}  // namespace

// Runs ahead of every static constructor of the library (portSymb among them):
// a constructor priority, not the link order, fixes this.
__attribute__((constructor(110))) void my_load() {
    if (!g_fLogFile) {
        // VYN_LOG_FILE lets a tool choose the log before the library is loaded
        // (a host's own log in the default place stays untouched). Set but empty
        // or too long, there is no log; a log that cannot be opened is off too,
        // never the default instead. Ignored in a set-user-ID process.
        const char *chosen = ::secure_getenv("VYN_LOG_FILE");
        useDefaultLogPath();
        if (!chosen) {
            g_fLogFile = vyn::frame::openLogFile(g_fLogPath);
        } else {
            const std::size_t length = ::strnlen(chosen, sizeof g_fLogPath);
            if (length >= 1 && length < sizeof g_fLogPath) {
                std::memset(g_fLogPath, 0, sizeof g_fLogPath);
                std::memcpy(g_fLogPath, chosen, length);
                g_fLogFile = vyn::frame::openLogFile(g_fLogPath);
            }
        }
    }
    LogMessage("VYNUtilities: DllMain attached");
    if (!g_vid_pid_list) vyn::local::createDefaultAuthorizedList();
}

__attribute__((destructor(110))) void my_unload() {
    LogMessage("VYNUtilities: DllMain detached");
    if (g_fLogFile) {
        std::fclose(g_fLogFile);
        g_fLogFile = nullptr;
    }
    vyn::local::freeAuthorizedList();
}

namespace {

// Stores the path; a log that is open moves to the new file.
int setLogPath(const char *path, int length) {
    bool wasOpen = g_fLogFile != nullptr;
    if (wasOpen) {
        std::FILE *old = g_fLogFile;
        g_fLogFile = nullptr;  // never a closed stream in the global
        std::fclose(old);
    }
    int result;
    if (path && length >= 1 && length <= 255) {
        int i = 0;
        for (; i < length && path[i] != '\0'; ++i) g_fLogPath[i] = path[i];
        // the bytes up to index length are cleared so a NUL stops the copy early
        for (; i <= length; ++i) g_fLogPath[i] = '\0';
        result = VYN_OK;
    } else {
        useDefaultLogPath();
        result = VYN_ERR_GENERIC;
    }
    if (wasOpen) g_fLogFile = vyn::frame::openLogFile(g_fLogPath);
    return result;
}

}  // namespace

extern "C" int setVynUtilitiesLogPath(const char *path, int length) {
    return vyn::frame::cBoundary(VYN_ERR_GENERIC, [&] { return setLogPath(path, length); });
}

// Load and unload hooks, the diagnostic log and the library-wide globals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "VynUtilities.h"
#include "frame/log.h"
#include "local/authorized.h"

FILE *g_fLogFile = nullptr;
char g_fLogPath[256] = {};

namespace {

constexpr const char kDefaultLogPath[] = "/tmp/VYNUtilities.txt";
constexpr const char kVersionText[] = "99.99.00";

void useDefaultLogPath() { std::memcpy(g_fLogPath, kDefaultLogPath, sizeof kDefaultLogPath); }

}  // namespace

namespace vyn::frame {

std::FILE *openLogFile(const char *path) {
    // "w+" would follow a symbolic link planted in a shared directory such as
    // /tmp and truncate whatever it points to. Open without following it, check
    // what was opened, and only then truncate. O_NONBLOCK keeps a FIFO from
    // stalling the open; it is cleared once the file is known to be regular.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE *f = ::fdopen(fd, "w+");
    if (!f) ::close(fd);
    return f;
}

int formatLogPrefix(char *out, std::size_t outSize, int hour, int minute, int second, int day,
                    int month, int year) {
    return std::snprintf(out, outSize, "%s %02d:%02d:%02d %02d/%02d/%04d\t", kVersionText, hour,
                         minute, second, day, month, year);
}

}  // namespace vyn::frame

void LogMessage(const char *format, ...) {
    std::FILE *log = g_fLogFile;
    if (!log) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) std::memset(&local, 0, sizeof local);
    char prefix[64];
    vyn::frame::formatLogPrefix(prefix, sizeof prefix, local.tm_hour, local.tm_min, local.tm_sec,
                                local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    std::fputs(prefix, log);
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    std::fputc('\n', log);
    std::fflush(log);
}

// Runs ahead of every static constructor of the library (portSymb among them):
// a constructor priority, not the link order, fixes this.
__attribute__((constructor(110))) void my_load() {
    if (!g_fLogFile) {
        useDefaultLogPath();
        g_fLogFile = vyn::frame::openLogFile(g_fLogPath);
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

extern "C" int setVynUtilitiesLogPath(const char *path, int length) {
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
        result = 1;
    } else {
        useDefaultLogPath();
        result = 0;
    }
    if (wasOpen) g_fLogFile = vyn::frame::openLogFile(g_fLogPath);
    return result;
}

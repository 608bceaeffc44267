// The diagnostic log: the ground floor of the library. It uses no other file
// of the library, only the exported stream it writes to.
#include "frame/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "VynUtilities.h"

namespace {

constexpr const char kVersionText[] = "99.99.00";

}  // namespace

namespace vyn::frame {

std::FILE *openLogFile(const char *path) {
    // "w+" would follow a symbolic link planted in a shared directory such as
    // /tmp and truncate whatever it points to. Open without following it, check
    // what was opened, and only then truncate. O_NONBLOCK keeps a FIFO from
    // stalling the open; it is cleared once the file is known to be regular.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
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

namespace vyn::frame {
namespace {

// Bytes escaped text takes for c: 1, 2 (\\, \r, \n, \t) or 4 (\xHH).
std::size_t escapedSize(unsigned char c) {
    if (c == '\\' || c == '\r' || c == '\n' || c == '\t') return 2;
    if (c < 0x20 || c == 0x7F) return 4;
    return 1;
}

char *escapeInto(char *out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    switch (c) {
        case '\\':
            *out++ = '\\';
            *out++ = '\\';
            return out;
        case '\r':
            *out++ = '\\';
            *out++ = 'r';
            return out;
        case '\n':
            *out++ = '\\';
            *out++ = 'n';
            return out;
        case '\t':
            *out++ = '\\';
            *out++ = 't';
            return out;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
        return out;
    }
    *out++ = static_cast<char>(c);
    return out;
}

}  // namespace

LogText::LogText(const char *text) noexcept
    : LogText(text ? text : "(null)", text ? std::strlen(text) : 6) {}

LogText::LogText(const char *text, std::size_t length) noexcept {
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    std::size_t need = 1;
    for (std::size_t i = 0; i < length; ++i) need += escapedSize(in[i]);
    char *out = local_;
    std::size_t room = sizeof local_;
    if (need > sizeof local_) {
        heap_ = static_cast<char *>(std::malloc(need));
        if (heap_) {
            out = heap_;
            room = need;
        }
    }
    char *end = out + room - 1;  // room for the NUL
    for (std::size_t i = 0; i < length && out + escapedSize(in[i]) <= end; ++i)
        out = escapeInto(out, in[i]);
    *out = '\0';
}

LogText::~LogText() { std::free(heap_); }

}  // namespace vyn::frame

void LogMessage(const char *format, ...) {
    std::FILE *log = g_fLogFile;
    if (!log) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) std::memset(&local, 0, sizeof local);
    char prefix[64];
    int prefixLength = vyn::frame::formatLogPrefix(prefix, sizeof prefix, local.tm_hour,
                                                   local.tm_min, local.tm_sec, local.tm_mday,
                                                   local.tm_mon + 1, local.tm_year + 1900);
    if (prefixLength < 0 || static_cast<std::size_t>(prefixLength) >= sizeof prefix) {
        prefix[0] = '\0';
        prefixLength = 0;
    }

    // The whole line in one buffer: the stack for the usual short line, the
    // heap for a long one.
    char small[1024];
    char *line = small;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::memcpy(small, prefix, static_cast<std::size_t>(prefixLength));
    const std::size_t room = sizeof small - static_cast<std::size_t>(prefixLength);
    int messageLength = std::vsnprintf(small + prefixLength, room, format, args);
    va_end(args);
    bool whole = messageLength >= 0;
    if (whole && static_cast<std::size_t>(messageLength) + 2 > room) {
        const std::size_t size =
            static_cast<std::size_t>(prefixLength) + static_cast<std::size_t>(messageLength) + 2;
        line = static_cast<char *>(std::malloc(size));
        if (line) {
            std::memcpy(line, prefix, static_cast<std::size_t>(prefixLength));
            std::vsnprintf(line + prefixLength, size - static_cast<std::size_t>(prefixLength),
                           format, again);
        } else {
            whole = false;
        }
    }
    ::flockfile(log);
    if (whole) {
        const std::size_t end =
            static_cast<std::size_t>(prefixLength) + static_cast<std::size_t>(messageLength);
        line[end] = '\n';
        line[end + 1] = '\0';
        std::fputs(line, log);
    } else {
        // No buffer for the line: its pieces, still under the one lock.
        std::fputs(prefix, log);
        std::vfprintf(log, format, again);
        std::fputc('\n', log);
    }
    std::fflush(log);
    ::funlockfile(log);
    va_end(again);
    if (line != small) std::free(line);
}

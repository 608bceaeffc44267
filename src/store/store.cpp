// The activated-terminal file: location from the user database, the reading
// grammar, and whole-file reads and writes.
#include "store/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/file_owners.h"
#include "frame/log.h"

namespace vyn::store {

using vyn::frame::UniqueFd;
using vyn::frame::UniqueFile;

KeyValues parseKeyValues(std::string_view text) {
    KeyValues table;
    for (;;) {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view key = text.substr(0, eq);
        text.remove_prefix(eq + 1);
        std::string_view value = text;
        auto semi = text.find(';');
        if (semi != std::string_view::npos) {
            value = text.substr(0, semi);
            text.remove_prefix(semi + 1);
        }
        // emplace keeps an existing entry: the first occurrence of a key wins.
        table.emplace(std::string(key), std::string(value));
    }
    return table;
}

std::optional<int> parseDecimalInt(std::string_view text) {
    std::size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < text.size() && space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::string> realUserHome() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd *found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::string directoryPath(const std::string &home) { return home + kDirSuffix; }
std::string filePath(const std::string &home) { return home + kFileSuffix; }

std::optional<std::string> readWholeFile(const std::string &path) {
    // The stream closes on every way out, a failed append included.
    UniqueFile f(std::fopen(path.c_str(), "re"));
    if (!f) return std::nullopt;
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, got);
    return text;
}

std::optional<std::string> readActivatedFile(std::size_t pathLimit) {
    auto home = realUserHome();
    if (!home) return std::nullopt;
    std::string path = filePath(*home);
    if (pathLimit != 0 && path.size() + 1 > pathLimit) return std::nullopt;
    return readWholeFile(path);
}

void createProjectDirectory(const std::string &home) {
    if (::mkdir(directoryPath(home).c_str(), 0777) == 0)
        LogMessage("Create project dir: OK");
    else
        LogMessage("Create project dir: KO (Maybe directory already exists)");
}

namespace {

// The file a path finally names: a symbolic link is followed (a relative one
// from its own directory) so that the file it names is replaced, not the link.
// nullopt for a loop of links.
std::optional<std::string> finalTarget(const std::string &path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) +
                                 1);
        const ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
        std::string link(buffer.data(), static_cast<std::size_t>(n));
        if (link.empty()) return std::nullopt;
        if (link[0] != '/') {
            const auto slash = target.rfind('/');
            link =
                (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
        }
        target = std::move(link);
    }
    return std::nullopt;
}

// A fresh name beside target for this process and call, made in place: with
// room reserved beforehand, nothing allocates.
void nextTemporaryName(const std::string &target, std::string &out) {
    static std::atomic<unsigned> s_serial{0};
    char tail[48];
    std::snprintf(tail, sizeof tail, ".tmp.%ld.%u", static_cast<long>(::getpid()),
                  s_serial.fetch_add(1));
    out.assign(target);
    out.append(tail);
}

// A new file under a name of its own beside target. Its descriptor, or -1.
int openNamedTemporary(const std::string &target, std::string &temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        nextTemporaryName(target, temporary);
        const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the unnamed file of fd a name of its own beside target (through
// /proc, which an unprivileged process may use for its own descriptors).
bool linkTemporary(int fd, const std::string &target, std::string &temporary) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        nextTemporaryName(target, temporary);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;  // EFBIG past a file-size limit, ENOSPC, EIO...
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeActivatedLine(const std::string &path, const std::string &line) {
    const std::optional<std::string> target = finalTarget(path);
    if (!target) return false;
    // Everything that allocates comes before the file is replaced: once the
    // rename has happened, nothing may throw.
    const auto slash = target->rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : target->substr(0, slash);
    // A temporary file beside the target, renamed over it once it is whole
    // and on disk: a reader, a crash or a full disk sees the old terminal or
    // the new one, never a half-written file. Where the system allows it the
    // file is made without a name (O_TMPFILE) and named only once it is whole,
    // just before the rename, so that a process killed while it writes leaves
    // nothing behind in the user's folder.
    std::string temporary;
    temporary.reserve(target->size() + 48);
    struct stat old {};
    const bool exists = ::stat(target->c_str(), &old) == 0;
    const bool keepMode = exists && S_ISREG(old.st_mode);
    // The rename needs only the folder's permission, so it would replace a
    // file its user made read-only: the file must be one the caller could
    // open for writing, as the effective ids and capabilities decide (a
    // caller that may override the bits may replace it).
    if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return false;
    const auto fill = [&](int fd) {
        return (!keepMode || ::fchmod(fd, old.st_mode & 07777) == 0) && writeAll(fd, line) &&
               ::fsync(fd) == 0;
    };
    bool named = false;
    if (UniqueFd unnamed(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        unnamed) {
        // a failure leaves the unnamed file to go with its descriptor
        if (!fill(unnamed.get())) return false;
        named = linkTemporary(unnamed.get(), *target, temporary);
        if (unnamed.close() != 0) {
            if (named) ::unlink(temporary.c_str());
            return false;
        }
    } else if (errno != EISDIR && errno != EOPNOTSUPP) {
        // EISDIR: a kernel without the flag; EOPNOTSUPP: a file system
        // without it. Anything else fails the named file as well.
        return false;
    }
    if (!named) {
        // No unnamed files here, or no /proc to name one through.
        UniqueFd file(openNamedTemporary(*target, temporary));
        if (!file) return false;
        const bool ok = fill(file.get());
        if (file.close() != 0 || !ok) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), target->c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory; a failure here
    // leaves a complete file either way, so it is not reported.
    if (UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return true;
}

}  // namespace vyn::store

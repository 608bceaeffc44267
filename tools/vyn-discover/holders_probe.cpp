// The machine as the holder finder and the grabbers' check read it: stat of
// the node, the lock folders, /proc (never a port opened, never a byte sent),
// and the files ModemManager and brltty install.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "accounts.h"
#include "grabbers.h"
#include "holders.h"
#include "serial/lock_file.h"

namespace vyn::cli {

namespace {

// Reads at most limit bytes and returns them; nullopt means only that the open failed. O_NONBLOCK
// keeps the open from waiting on a FIFO or a serial line, and O_NOCTTY keeps a tty from becoming
// our controlling terminal. An empty file gives an empty string.
std::optional<std::string> readStart(const std::string &path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out(limit, '\0');
    std::size_t got = 0;
    // One read may return less than asked, which is usual under /proc, so reading goes on until
    // end of file or the limit. An error midway also ends the loop, and what was read so far is
    // kept.
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

// Collects the entry names that are whole positive decimal numbers, which under /proc are the
// process ids. A directory that cannot be opened gives an empty list.
std::vector<long> numericEntries(const char *dir) {
    std::vector<long> out;
    DIR *d = opendir(dir);
    if (!d) return out;
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        // The first-character test is needed because strtol skips blanks and takes a sign. "812"
        // is kept; "self", "12ab", "+5" and "0" are not.
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && *end == '\0' && v > 0) out.push_back(v);
    }
    return out;
}

class SystemHolders final : public HolderSystem {
  public:
    std::optional<NodeId> stat(const std::string &node) override {
        struct stat st {};
        if (::stat(node.c_str(), &st) != 0) return std::nullopt;
        return NodeId{st.st_dev, st.st_ino, st.st_rdev, S_ISCHR(st.st_mode)};
    }
    std::optional<std::string> readLockFile(const std::string &path) override {
        // Only a regular file is opened, as the library does: a FIFO or a
        // device standing under a lock file's name is not read.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return readStart(path, vyn::serial::kLockFileStart);
    }
    bool alive(long pid) override {
        // Signal 0 delivers nothing and only tests that the process exists; EPERM means it does
        // but belongs to someone else. The INT_MAX test comes first so that the cast to pid_t
        // cannot cut a larger number down to another process's id.
        return pid <= INT_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    }
    long self() override { return getpid(); }
    long parentOf(long pid) override {
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses
        auto stat = readStart("/proc/" + std::to_string(pid) + "/stat", 1024);
        if (!stat) return 0;
        // The last ')' ends the command whatever it contains: in "812 (a (b) c) S 640 ..." the
        // scan starts after "c)" and reads state S and parent 640. Text that does not fit this
        // form gives 0, as does a process that cannot be read.
        auto close = stat->rfind(')');
        if (close == std::string::npos) return 0;
        long ppid = 0;
        char state = 0;
        return std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) == 2 ? ppid : 0;
    }
    // Reads up to 4 MiB; a table that cannot be read looks the same to the caller as one without
    // locks.
    std::string procLocks() override { return readStart("/proc/locks", 1u << 22).value_or(""); }
    std::vector<long> processes() override { return numericEntries("/proc"); }
    // Lists the character devices a process has open; other kinds of file are left out. The caller
    // must keep two answers apart: an empty list means none was found, nullopt means the
    // descriptors could not be looked at, for instance for lack of permission.
    std::optional<std::vector<NodeId>> openFiles(long pid) override {
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *d = opendir(dir.c_str());
        if (!d) {
            // a process that ended while we looked holds nothing
            if (errno == ENOENT) return std::vector<NodeId>{};
            return std::nullopt;
        }
        std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
        std::vector<NodeId> out;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat st {};
            // through the link: the file the descriptor is open on, not opened again
            if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode))
                out.push_back({st.st_dev, st.st_ino, st.st_rdev, true});
        }
        return out;
    }
    std::optional<ProcessFacts> process(long pid) override {
        const std::string dir = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
        ProcessFacts f;
        // The kernel ends comm with a newline, which is cut off here. The program's file name from
        // the command line is used only when comm gives nothing.
        if (auto comm = readStart(dir + "/comm", 64)) {
            f.command = comm->substr(0, comm->find('\n'));
        }
        if (f.command.empty()) {
            if (auto cmd = readStart(dir + "/cmdline", 4096)) {
                std::string argv0 = cmd->substr(0, cmd->find('\0'));
                // "/usr/sbin/brltty" becomes "brltty". Without a slash rfind gives npos, and npos
                // + 1 wraps to 0, so the whole text is kept.
                f.command = argv0.substr(argv0.rfind('/') + 1);
            }
        }
        if (f.command.empty()) return std::nullopt;
        // The owner of the /proc directory stands for the user the process runs as.
        f.user = userName(st.st_uid);
        return f;
    }
};

class SystemGrabberFiles final : public GrabberFiles {
  public:
    bool exists(const std::string &path) override {
        struct stat st {};
        // lstat does not follow links, so a symbolic link counts as existing even when its target
        // is gone.
        return ::lstat(path.c_str(), &st) == 0;
    }
    std::vector<std::string> list(const std::string &dir) override {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
        if (!d) return out;
        std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        return out;
    }
    std::optional<std::string> read(const std::string &path) override {
        return readStart(path, 1u << 20);
    }
    std::vector<long> running(const std::string &command) override {
        std::vector<long> out;
        for (long pid : numericEntries("/proc")) {
            auto comm = readStart("/proc/" + std::to_string(pid) + "/comm", 64);
            // The whole name must match, and the kernel cuts a program's comm to 15 characters, so
            // command has to be given in that form. A process that ends during the walk has no
            // comm to read and is skipped.
            if (comm && comm->substr(0, comm->find('\n')) == command) out.push_back(pid);
        }
        return out;
    }
};

}  // namespace

HolderSystem &systemHolders() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static SystemHolders sys;
    return sys;
}

GrabberFiles &systemGrabberFiles() {
    static SystemGrabberFiles files;
    return files;
}

}  // namespace vyn::cli

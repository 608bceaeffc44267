// Whether another program holds a serial port; the query's own hold.
#include "serial/port_lock.h"

#include <cerrno>

namespace vyn::serial {
namespace {

std::string_view fileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> lockFileHolder(TtyOps &ops, std::string_view devicePath) {
    const std::string name = lockFileName(devicePath);
    if (name.empty()) return std::nullopt;
    for (const char *folder : kLockFolders) {
        const std::string path = std::string(folder) + "/" + name;
        char start[kLockFileStart];
        const ssize_t got = ops.readLockFile(path.c_str(), start, sizeof start);
        if (got < 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return "a lock file that cannot be read: " + path;
        }
        const auto pid = lockFilePid(std::string_view(start, static_cast<std::size_t>(got)));
        if (!pid) return "a lock file without a process id: " + path;
        // Our own process's lock is the host's own business; a dead
        // process's lock is stale.
        if (*pid == ops.ownProcessId() || ops.processExists(*pid) == 0) continue;
        return "process " + std::to_string(*pid) + " (lock file " + path + ")";
    }
    return std::nullopt;
}

std::optional<std::string> PortHold::take(TtyOps &ops, int fd, std::string_view devicePath) {
    std::string node;
    if (ops.descriptorPath(fd, node) && fileName(node) != fileName(devicePath)) {
        if (auto holder = lockFileHolder(ops, node)) return holder;
    }
    if (ops.lockExclusive(fd) == 0)
        locked_ = true;
    else if (errno == EWOULDBLOCK)
        return std::string("a flock on another descriptor");
    // Another error (no lock memory, a file system without flock) leaves the
    // port without our flock but tells nothing about other holders.
    if (ops.exclusiveMode(fd) == 1) {
        release(ops, fd);
        return std::string("exclusive mode (TIOCEXCL)");
    }
    exclusive_ = ops.setExclusive(fd, true) == 0;
    return std::nullopt;
}

void PortHold::release(TtyOps &ops, int fd) noexcept {
    const int keptErrno = errno;
    if (exclusive_) ops.setExclusive(fd, false);
    if (locked_) ops.unlock(fd);
    exclusive_ = locked_ = false;
    errno = keptErrno;
}

}  // namespace vyn::serial

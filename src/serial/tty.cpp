// Thin platform layer of the name query: the system calls and nothing else.
#include "serial/tty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "frame/file_owners.h"

namespace vyn::serial {
namespace {

class SystemTtyOps final : public TtyOps {
  public:
    int open(const char *path, int flags) override { return ::open(path, flags); }

    int isCharDevice(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        return S_ISCHR(st.st_mode) ? 1 : 0;
    }

    int getAttr(int fd, termios *t) override { return ::tcgetattr(fd, t); }
    int flushInput(int fd) override { return ::tcflush(fd, TCIFLUSH); }
    int setAttr(int fd, const termios *t) override { return ::tcsetattr(fd, TCSANOW, t); }

    int wait(int fd, bool forWrite, long timeoutUs, bool *ready) override {
        return waitPort(fd, forWrite, timeoutUs, ready);
    }

    ssize_t read(int fd, void *buf, size_t n) override { return ::read(fd, buf, n); }
    ssize_t write(int fd, const void *buf, size_t n) override { return ::write(fd, buf, n); }
    int close(int fd) override { return ::close(fd); }

    // Looked at first, so that a missing file (the usual case) costs no open,
    // and only a regular file is ever opened: a FIFO or a device standing
    // under a lock file's name is not read.
    ssize_t readLockFile(const char *path, char *buf, std::size_t n) override {
        struct stat st {};
        if (::lstat(path, &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return -1;
        }
        const vyn::frame::UniqueFd fd(
            ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) return -1;
        ssize_t got;
        do got = ::read(fd.get(), buf, n);
        while (got < 0 && errno == EINTR);
        return got;  // the close keeps the read's errno
    }

    int processExists(long pid) override {
        if (pid <= 0 || pid > INT_MAX) return 0;
        // Signal 0 sends nothing; EPERM means the process is there but
        // belongs to another user.
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
    }

    long ownProcessId() override { return static_cast<long>(::getpid()); }

    // The kernel's name for what the descriptor is open on: the node a
    // symbolic link such as /dev/posterm leads to. (Not by following the
    // links of the path: umockdev's preload fails its own checks when many
    // threads look at its nodes' links at once.)
    bool descriptorPath(int fd, std::string &path) override {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        char link[PATH_MAX];
        const ssize_t n = ::readlink(self, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return false;
        path.assign(link, static_cast<std::size_t>(n));
        return true;
    }

    int lockExclusive(int fd) override { return ::flock(fd, LOCK_EX | LOCK_NB); }
    int unlock(int fd) override { return ::flock(fd, LOCK_UN); }

    int exclusiveMode(int fd) override {
        int on = 0;
        if (::ioctl(fd, TIOCGEXCL, &on) != 0) return -1;
        return on != 0 ? 1 : 0;
    }

    int setExclusive(int fd, bool on) override { return ::ioctl(fd, on ? TIOCEXCL : TIOCNXCL); }
};

}  // namespace

TtyOps &systemTtyOps() {
    static SystemTtyOps ops;
    return ops;
}

}  // namespace vyn::serial

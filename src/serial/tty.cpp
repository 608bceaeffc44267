// Thin platform layer of the name query: the system calls and nothing else.
#include "serial/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

    // ppoll rather than select: an fd_set cannot hold a descriptor at or above
    // FD_SETSIZE, and a host with many files open (or a search holding dozens
    // of ports) may well hand us one. The event masks are those select maps
    // its read, write and exception sets to on Linux.
    int wait(int fd, bool forWrite, long timeoutUs, bool *ready) override {
        pollfd p{};
        p.fd = fd;
        p.events = static_cast<short>((forWrite ? POLLOUT : POLLIN) | POLLPRI);
        timespec ts{};
        ts.tv_sec = timeoutUs / 1000000;
        ts.tv_nsec = (timeoutUs % 1000000) * 1000;
        *ready = false;
        int n = ::ppoll(&p, 1, &ts, nullptr);
        if (n <= 0) return n;
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        const short readSet = POLLIN | POLLHUP | POLLERR;
        const short writeSet = POLLOUT | POLLERR;
        *ready = (p.revents & (forWrite ? writeSet : readSet)) != 0;
        return n;
    }

    ssize_t read(int fd, void *buf, size_t n) override { return ::read(fd, buf, n); }
    ssize_t write(int fd, const void *buf, size_t n) override { return ::write(fd, buf, n); }
    int close(int fd) override { return ::close(fd); }
};

}  // namespace

TtyOps &systemTtyOps() {
    static SystemTtyOps ops;
    return ops;
}

}  // namespace vyn::serial

/*
 * Opens pseudo-terminals, adjusts their mode and writes to them with a time stamp per write.
 * writeStamped() expects a non-blocking descriptor, as setNonBlocking() makes it, and leaves all
 * pausing to the caller's wait function.
 */
#include "testkit/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef TIOCGPTPEER
#define TIOCGPTPEER _IO('T', 0x41)
#endif

namespace vyn::test {

bool openPty(int *master, std::string *slavePath, std::string *error) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0 ||
        ptsname_r(*master, name, sizeof name) != 0) {
        *error = std::string("cannot open a PTY: ") + std::strerror(errno);
        // The message is built first because close() may change errno.
        if (*master >= 0) close(*master);
        *master = -1;
        return false;
    }
    *slavePath = name;
    return true;
}

int openPeer(int master) {
    // Opens the slave through the master itself, with no path lookup; -1 on failure.
    return ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void setNonBlocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void makeRaw(int fd, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    // Speed 0 means keep the present one.
    if (speed != 0) cfsetspeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
}

bool writeStamped(int fd, const std::string &bytes, std::chrono::milliseconds byteGap,
                  const std::function<bool(std::chrono::milliseconds)> &wait,
                  const std::function<void(StampedWrite)> &onWrite) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // With a gap each byte is written and stamped on its own; without one the whole rest is
        // offered at once.
        const std::size_t chunk = byteGap.count() > 0 ? 1 : bytes.size() - off;
        const ssize_t put = write(fd, bytes.data() + off, chunk);
        if (put > 0) {
            if (onWrite)
                onWrite({std::chrono::steady_clock::now(),
                         bytes.substr(off, static_cast<std::size_t>(put))});
            off += static_cast<std::size_t>(put);
            // No pause follows the last byte. A false from wait abandons the rest.
            if (byteGap.count() > 0 && off < bytes.size() && !wait(byteGap)) return false;
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
        // The line is full or the call was interrupted, so try again after 1 ms.
        if (!wait(std::chrono::milliseconds{1})) return false;
    }
    return true;
}

}  // namespace vyn::test

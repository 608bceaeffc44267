// Small helpers for tests that play the host's side of a tty by hand.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vyn::test {

// Reads until n bytes have come or the time is up.
inline std::string readUntil(int fd, std::size_t n, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        char b[64];
        ssize_t k = ::read(fd, b, std::min(sizeof b, n - got.size()));
        if (k > 0)
            got.append(b, static_cast<std::size_t>(k));
        else
            ::usleep(1000);
    }
    return got;
}

// Opens a tty non-blocking in raw mode, as a terminal program would.
inline int openRaw(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

}  // namespace vyn::test

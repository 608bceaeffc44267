// The one system call of the local searches: whether a node under /dev opens.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vyn::local {

// Opens "/dev/" + name for reading and closes it at once. Non-blocking and
// without a controlling terminal: a tty that honours its modem lines would
// otherwise hold a blocking open until carrier, and a session leader host
// could acquire the terminal as its controlling tty. "/dev/" + name is the
// same file as "//dev//" + name on Linux.
inline bool devNodeOpens(const std::string &name) {
    const std::string path = "/dev/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace vyn::local

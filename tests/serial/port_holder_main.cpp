// Another program holding a serial port, for the tests (port_holder.h):
//   vyn_port_holder flock|exclusive /dev/pts/N   holds the PTY that way
//   vyn_port_holder none                         holds nothing, only lives
// Prints "ready" once it holds, then waits for the end of its input; it then
// clears exclusive mode (which would outlive its descriptor on a PTY that
// others keep open) and ends. Started without the umockdev preload, which
// refuses TIOCEXCL on its nodes; it opens only /dev/pts nodes, never a port
// of the machine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char *what) {
    std::printf("error %s %d\n", what, errno);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string how = argc > 1 ? argv[1] : "";
    int fd = -1;
    if (how == "flock" || how == "exclusive") {
        if (argc != 3 || std::strncmp(argv[2], "/dev/pts/", 9) != 0) {
            errno = EINVAL;
            return fail("usage");
        }
        fd = ::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail("open");
        if (how == "flock" ? ::flock(fd, LOCK_EX | LOCK_NB) != 0 : ::ioctl(fd, TIOCEXCL) != 0)
            return fail(how.c_str());
    } else if (how != "none") {
        errno = EINVAL;
        return fail("usage");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char ignored[64];
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
    if (fd >= 0) {
        if (how == "exclusive") ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
    return 0;
}

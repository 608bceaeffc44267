// The write() wrapper for terminals that answer inside the write of the code
// under test (TerminalOptions::answerInWrite). Linked only into test binaries
// built with -Wl,--wrap=write.
#include <sys/types.h>

#include <cerrno>

#include "testkit/pty_terminal.h"

extern "C" ssize_t __real_write(int fd, const void *bytes, size_t n);

extern "C" ssize_t __wrap_write(int fd, const void *bytes, size_t n) {
    const ssize_t put = __real_write(fd, bytes, n);
    if (put > 0) {
        const int keptErrno = errno;
        vyn::test::answerInsideWrite(fd, bytes, static_cast<size_t>(put));
        errno = keptErrno;
    }
    return put;
}

// The system calls of the serial name query, behind one small interface so
// that the exchange (send attempts, receive passes, codes, log lines) can be
// driven by a scripted fake in tests as well as by a real tty.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

namespace vyn::serial {

// Every call reports like the system call it stands for: a negative result
// with errno set on failure.
class TtyOps {
  public:
    virtual ~TtyOps() = default;
    virtual int open(const char *path, int flags) = 0;
    // 1 when fd is a character device, 0 when it is something else, -1 (errno)
    // when it cannot be examined.
    virtual int isCharDevice(int fd) = 0;
    virtual int getAttr(int fd, termios *t) = 0;
    virtual int flushInput(int fd) = 0;
    virtual int setAttr(int fd, const termios *t) = 0;
    // Waits at most timeoutUs for fd to become writable (forWrite) or readable,
    // watching its exceptional conditions too. Like select: negative on
    // failure, 0 when the time ran out, positive when something happened;
    // *ready then tells whether the direction asked for is ready.
    virtual int wait(int fd, bool forWrite, long timeoutUs, bool *ready) = 0;
    virtual ssize_t read(int fd, void *buf, size_t n) = 0;
    virtual ssize_t write(int fd, const void *buf, size_t n) = 0;
    virtual int close(int fd) = 0;
};

// The real system calls. Stateless, shared by every thread.
TtyOps &systemTtyOps();

// The name query over the given calls (getCompanionName uses systemTtyOps()).
int queryCompanionName(TtyOps &ops, const char *devicePath, std::string &name);

}  // namespace vyn::serial

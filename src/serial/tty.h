// The system calls of the serial name query, behind one small interface so
// that the exchange (send attempts, receive passes, codes, log lines) and the
// checks of whether another program holds the port (serial/port_lock.h) can
// be driven by a scripted fake in tests as well as by a real tty.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <string>

#include "serial/exchange.h"

namespace vyn::serial {

// Every call reports like the system call it stands for: a negative result
// with errno set on failure. The exchange's own calls (wait, read, write)
// come from ExchangeIo.
class TtyOps : public ExchangeIo {
  public:
    virtual int open(const char *path, int flags) = 0;
    // 1 when fd is a character device, 0 when it is something else, -1 (errno)
    // when it cannot be examined.
    virtual int isCharDevice(int fd) = 0;
    virtual int getAttr(int fd, termios *t) = 0;
    virtual int flushInput(int fd) = 0;
    virtual int setAttr(int fd, const termios *t) = 0;
    virtual int close(int fd) = 0;

    // What tells whether another program holds the port (serial/port_lock.h).
    //
    // Reads at most n bytes from the start of a lock file: the byte count, or
    // -1 with errno (ENOENT or ENOTDIR when there is no such file; EINVAL
    // when something other than a regular file stands there).
    virtual ssize_t readLockFile(const char *path, char *buf, std::size_t n) = 0;
    // 1 when a process with this id exists (one this process may not signal
    // included), 0 when none does.
    virtual int processExists(long pid) = 0;
    virtual long ownProcessId() = 0;
    // The path of the file fd is open on, as the kernel names it; false when
    // it cannot be told.
    virtual bool descriptorPath(int fd, std::string &path) = 0;
    // flock(LOCK_EX | LOCK_NB) and flock(LOCK_UN).
    virtual int lockExclusive(int fd) = 0;
    virtual int unlock(int fd) = 0;
    // TIOCGEXCL: 1 when exclusive mode is set, 0 when not, -1 (errno) when
    // the tty cannot tell.
    virtual int exclusiveMode(int fd) = 0;
    // TIOCEXCL (on) or TIOCNXCL (off).
    virtual int setExclusive(int fd, bool on) = 0;
};

// The real system calls. Stateless, shared by every thread.
TtyOps &systemTtyOps();

// The name query over the given calls (getCompanionName uses systemTtyOps()).
int queryCompanionName(TtyOps &ops, const char *devicePath, std::string &name);

}  // namespace vyn::serial

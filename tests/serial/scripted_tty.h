// The system's part of a name query played from lists of results, for the
// exchange tests: every call traced, the port's holders set by the test.
#pragma once

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "serial/tty.h"

namespace vyn::test {

struct Wait {
    int result;  // like select
    bool ready;
    int err = 0;
};
struct Io {
    std::string bytes;  // data handed out (read) ...
    long result;        // ... or the result when bytes is empty
    int err = 0;
};

// Plays the system's part from lists of results; once a list is used up,
// waits time out and writes fail with EAGAIN. Every call is traced.
class ScriptedTty : public vyn::serial::TtyOps {
  public:
    int openResult = 7, openErrno = 0, charDevice = 1, charDeviceErrno = 0, getAttrErrno = 0;
    // Holders of the port: lock files by path (contents, or the errno of a
    // file that cannot be read), the processes alive, the flock's errno (0:
    // the lock is taken), TIOCGEXCL's answer, TIOCEXCL's errno (0: set).
    std::map<std::string, std::string> lockFiles;
    std::map<std::string, int> unreadableLockFiles;
    std::set<long> livePids;
    long ownPid = 100;
    std::string node;  // what the descriptor is open on; empty: cannot be told
    int flockErrno = 0, exclusiveModeResult = 0, setExclusiveErrno = 0;
    std::vector<std::string> lockReads;  // lock file paths looked at, in order
    termios initial{};
    std::deque<Wait> writeWaits, readWaits;
    std::deque<Io> writes, reads;

    std::vector<std::string> trace;
    std::vector<termios> applied;
    std::vector<std::size_t> readSizes;
    int openFlags = 0;
    int openCount = 0, closeCount = 0;

    ScriptedTty() {
        initial.c_cflag = B9600 | CS7 | CREAD | HUPCL | PARENB;
        initial.c_iflag = ICRNL | IXON;
        initial.c_oflag = OPOST | ONLCR;
        initial.c_lflag = ICANON | ECHO | ISIG;
        initial.c_cc[VINTR] = 3;
        initial.c_cc[VMIN] = 5;
        initial.c_cc[VTIME] = 9;
        initial.c_line = 0;
    }

    int open(const char *, int flags) override {
        trace.push_back("open");
        openFlags = flags;
        if (openResult < 0)
            errno = openErrno;
        else
            ++openCount;
        return openResult;
    }
    int isCharDevice(int) override {
        trace.push_back("ischr");
        if (charDevice < 0) errno = charDeviceErrno;
        return charDevice;
    }
    int getAttr(int, termios *t) override {
        trace.push_back("getattr");
        if (getAttrErrno) {
            errno = getAttrErrno;
            return -1;
        }
        *t = initial;
        return 0;
    }
    int flushInput(int) override {
        trace.push_back("flush");
        return 0;
    }
    int setAttr(int, const termios *t) override {
        trace.push_back("setattr");
        applied.push_back(*t);
        return 0;
    }
    int wait(int, bool forWrite, long timeoutUs, bool *ready) override {
        trace.push_back(forWrite ? "waitw" + std::to_string(timeoutUs)
                                 : "waitr" + std::to_string(timeoutUs));
        auto &list = forWrite ? writeWaits : readWaits;
        Wait w{0, false};
        if (!list.empty()) {
            w = list.front();
            list.pop_front();
        }
        *ready = w.ready;
        errno = w.err;
        return w.result;
    }
    ssize_t read(int, void *buf, size_t n) override {
        trace.push_back("read");
        readSizes.push_back(n);
        Io io{"", -1, EAGAIN};
        if (!reads.empty()) {
            io = reads.front();
            reads.pop_front();
        }
        if (!io.bytes.empty()) {
            std::size_t k = std::min(n, io.bytes.size());
            std::memcpy(buf, io.bytes.data(), k);
            return static_cast<ssize_t>(k);
        }
        errno = io.err;
        return io.result;
    }
    ssize_t write(int, const void *buf, size_t n) override {
        trace.push_back("write:" + std::string(static_cast<const char *>(buf), n));
        Io io{"", -1, EAGAIN};
        if (!writes.empty()) {
            io = writes.front();
            writes.pop_front();
        }
        errno = io.err;
        return io.result;
    }
    int close(int) override {
        trace.push_back("close");
        ++closeCount;
        return 0;
    }
    ssize_t readLockFile(const char *path, char *buf, std::size_t n) override {
        lockReads.push_back(path);
        if (auto bad = unreadableLockFiles.find(path); bad != unreadableLockFiles.end()) {
            errno = bad->second;
            return -1;
        }
        auto file = lockFiles.find(path);
        if (file == lockFiles.end()) {
            errno = ENOENT;
            return -1;
        }
        const std::size_t k = std::min(n, file->second.size());
        std::memcpy(buf, file->second.data(), k);
        return static_cast<ssize_t>(k);
    }
    int processExists(long pid) override { return livePids.count(pid) ? 1 : 0; }
    long ownProcessId() override { return ownPid; }
    bool descriptorPath(int, std::string &out) override {
        if (node.empty()) return false;
        out = node;
        return true;
    }
    int lockExclusive(int) override {
        trace.push_back("flock");
        errno = flockErrno;
        return flockErrno ? -1 : 0;
    }
    int unlock(int) override {
        trace.push_back("unlock");
        return 0;
    }
    int exclusiveMode(int) override {
        trace.push_back("getexcl");
        if (exclusiveModeResult < 0) errno = ENOTTY;
        return exclusiveModeResult;
    }
    int setExclusive(int, bool on) override {
        trace.push_back(on ? "excl" : "nxcl");
        if (on && setExclusiveErrno) {
            errno = setExclusiveErrno;
            return -1;
        }
        return 0;
    }

    std::string calls() const {
        std::string s;
        for (const auto &c : trace) s += (s.empty() ? "" : " ") + c;
        return s;
    }
};

inline const Wait kReady{1, true};
inline const Io kSent{"", 4};

}  // namespace vyn::test

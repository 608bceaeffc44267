// The whole serial name exchange against a device whose every answer comes
// from the input: its lock files and the processes they name, whether it
// opens, is a character device, is held (flock, exclusive mode), accepts the
// request, becomes readable, and what each read returns (bytes, 0, or an
// error with any errno), in pieces of any size. Checked: the code is one of
// the query's, a name is reported only with 1 and never longer than the 255
// bytes a reply can hold, no read asks for more room than is left, the waits
// stay within 3 to send and 4 to read, a port seen held (busy open, flock of
// another descriptor, exclusive mode, unreadable lock file) gets 9 and no
// byte, the query's own flock and exclusive mode are given back before the
// close, and the device is closed exactly once on every path that opened it.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "VynUtilities.h"
#include "fuzz_check.h"
#include "serial/companion.h"
#include "serial/tty.h"

namespace {

constexpr int kFd = 42;

class ScriptedTty final : public vyn::serial::TtyOps {
  public:
    explicit ScriptedTty(FuzzedDataProvider &in) : in_(in) {}

    int open(const char *, int flags) override {
        FUZZ_CHECK(flags & O_CLOEXEC);
        FUZZ_CHECK(!heldByLockFile_);
        if (in_.ConsumeBool()) {
            const int r = fail();
            held_ = held_ || errno == EBUSY;
            return r;
        }
        opened_ = true;
        return kFd;
    }
    int isCharDevice(int fd) override {
        FUZZ_CHECK(fd == kFd && open_());
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                return 1;
            case 1:
                return 0;
            default:
                return fail();
        }
    }
    int getAttr(int fd, termios *t) override {
        FUZZ_CHECK(fd == kFd && open_());
        if (in_.ConsumeBool()) return fail();
        std::memset(t, 0, sizeof *t);
        t->c_cflag = HUPCL | CS7;
        return 0;
    }
    int flushInput(int fd) override {
        FUZZ_CHECK(fd == kFd && open_());
        return in_.ConsumeBool() ? 0 : fail();
    }
    int setAttr(int fd, const termios *) override {
        FUZZ_CHECK(fd == kFd && open_());
        return in_.ConsumeBool() ? 0 : fail();
    }
    int wait(int fd, bool forWrite, long timeoutUs, bool *ready) override {
        FUZZ_CHECK(fd == kFd && open_());
        FUZZ_CHECK(timeoutUs > 0 && timeoutUs <= 50000);
        ++(forWrite ? writeWaits_ : readWaits_);
        const int r = in_.ConsumeIntegralInRange<int>(-1, 1);
        *ready = r > 0 && in_.ConsumeBool();
        if (r < 0) return fail();
        return r;
    }
    ssize_t read(int fd, void *buf, size_t n) override {
        FUZZ_CHECK(fd == kFd && open_());
        FUZZ_CHECK(n <= 255);
        const int kind = in_.ConsumeIntegralInRange<int>(0, 3);
        if (kind == 0) return fail();
        if (kind == 1) {
            errno = EAGAIN;
            return -1;
        }
        const std::string bytes =
            in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<size_t>(0, n));
        std::memcpy(buf, bytes.data(), bytes.size());
        return static_cast<ssize_t>(bytes.size());
    }
    ssize_t write(int fd, const void *buf, size_t n) override {
        FUZZ_CHECK(fd == kFd && open_());
        FUZZ_CHECK(!held_ && !heldByLockFile_);
        FUZZ_CHECK(n == 4 && std::memcmp(buf, "ATI\r", 4) == 0);
        const int kind = in_.ConsumeIntegralInRange<int>(0, 2);
        if (kind == 0) return fail();
        if (kind == 1) return 0;
        return static_cast<ssize_t>(in_.ConsumeIntegralInRange<size_t>(1, n));
    }
    int close(int fd) override {
        FUZZ_CHECK(fd == kFd && open_());
        FUZZ_CHECK(!locked_ && !exclusive_);
        ++closes_;
        return 0;
    }
    ssize_t readLockFile(const char *, char *buf, size_t n) override {
        FUZZ_CHECK(closes_ == 0);
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                errno = in_.ConsumeBool() ? ENOENT : ENOTDIR;
                return -1;
            case 1: {
                const std::string bytes =
                    in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<size_t>(0, n));
                std::memcpy(buf, bytes.data(), bytes.size());
                return static_cast<ssize_t>(bytes.size());
            }
            default:
                heldByLockFile_ = true;  // unless the errno says there is no file
                fail();
                if (errno == ENOENT || errno == ENOTDIR) heldByLockFile_ = false;
                return -1;
        }
    }
    int processExists(long pid) override {
        FUZZ_CHECK(pid > 0);
        return in_.ConsumeBool() ? 1 : 0;
    }
    long ownProcessId() override { return 4242; }
    bool descriptorPath(int fd, std::string &path) override {
        FUZZ_CHECK(fd == kFd && open_());
        if (!in_.ConsumeBool()) return false;
        path = in_.ConsumeRandomLengthString(40);
        return true;
    }
    int lockExclusive(int fd) override {
        FUZZ_CHECK(fd == kFd && open_() && !locked_);
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                locked_ = true;
                return 0;
            case 1:
                held_ = true;
                errno = EWOULDBLOCK;
                return -1;
            default:
                return failNot(EWOULDBLOCK);
        }
    }
    int unlock(int fd) override {
        FUZZ_CHECK(fd == kFd && open_() && locked_);
        locked_ = false;
        return in_.ConsumeBool() ? 0 : fail();
    }
    int exclusiveMode(int fd) override {
        FUZZ_CHECK(fd == kFd && open_());
        const int r = in_.ConsumeIntegralInRange<int>(-1, 1);
        if (r == 1) held_ = true;
        return r < 0 ? fail() : r;
    }
    int setExclusive(int fd, bool on) override {
        FUZZ_CHECK(fd == kFd && open_());
        FUZZ_CHECK(on ? !exclusive_ : exclusive_);
        if (on && in_.ConsumeBool()) return fail();
        exclusive_ = on;
        return 0;
    }

    bool opened_ = false;
    bool held_ = false;            // the device said another holds it
    bool heldByLockFile_ = false;  // a lock file could not be read
    bool locked_ = false;          // the query's flock
    bool exclusive_ = false;       // the query's exclusive mode
    int closes_ = 0;
    int writeWaits_ = 0;
    int readWaits_ = 0;

  private:
    bool open_() const { return opened_ && closes_ == 0; }
    int fail() {
        errno = in_.ConsumeIntegralInRange<int>(1, 133);
        return -1;
    }
    int failNot(int err) {
        fail();
        if (errno == err) errno = EIO;
        return -1;
    }
    FuzzedDataProvider &in_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setVynUtilitiesLogPath("/dev/null", 9);  // a line per piece received would fill the tmpfs
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    ScriptedTty tty(in);
    std::string name = "unchanged";
    const int code = vyn::serial::queryCompanionName(tty, "/dev/ttyFUZZ", name);
    FUZZ_CHECK(code == 0 || code == 1 || code == 3 || code == 4 || code == 9 || code == 10);
    if (code == 1) {
        FUZZ_CHECK(!name.empty() && name.size() <= 255);
        FUZZ_CHECK(name.find('\0') == std::string::npos && name.find("OK") == std::string::npos);
        FUZZ_CHECK(name.find('\r') == std::string::npos && name.find('\n') == std::string::npos);
    } else {
        FUZZ_CHECK(name == "unchanged");
    }
    FUZZ_CHECK(tty.closes_ == (tty.opened_ ? 1 : 0));
    if (tty.held_ || tty.heldByLockFile_) FUZZ_CHECK(code == 9);
    FUZZ_CHECK(tty.writeWaits_ <= 3 && tty.readWaits_ <= 4);
    return 0;
}

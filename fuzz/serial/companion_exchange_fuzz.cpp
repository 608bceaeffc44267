// The whole serial name exchange against a device whose every answer comes
// from the input: whether it opens, is a character device, accepts the
// request, becomes readable, and what each read returns (bytes, 0, or an
// error with any errno), in pieces of any size. Checked: the code is one of
// the query's, a name is reported only with 1 and never longer than the 255
// bytes a reply can hold, no read asks for more room than is left, the waits
// stay within 3 to send and 4 to read, and the device is closed exactly once
// on every path that opened it.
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
        if (in_.ConsumeBool()) return fail();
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
        FUZZ_CHECK(n == 4 && std::memcmp(buf, "ATI\r", 4) == 0);
        const int kind = in_.ConsumeIntegralInRange<int>(0, 2);
        if (kind == 0) return fail();
        if (kind == 1) return 0;
        return static_cast<ssize_t>(in_.ConsumeIntegralInRange<size_t>(1, n));
    }
    int close(int fd) override {
        FUZZ_CHECK(fd == kFd && open_());
        ++closes_;
        return 0;
    }

    bool opened_ = false;
    int closes_ = 0;
    int writeWaits_ = 0;
    int readWaits_ = 0;

  private:
    bool open_() const { return opened_ && closes_ == 0; }
    int fail() {
        errno = in_.ConsumeIntegralInRange<int>(1, 133);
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
    FUZZ_CHECK(tty.writeWaits_ <= 3 && tty.readWaits_ <= 4);
    return 0;
}

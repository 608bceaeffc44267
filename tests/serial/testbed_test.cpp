// The umockdev testbed wrapper: a USB serial node and its alias open as
// character devices backed by a PTY a simulated terminal plays on, and all 32
// RS232 nodes exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "pty_terminal.h"
#include "testbed.h"

using namespace std::chrono_literals;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

namespace {

// Reads until n bytes have come or the time is up.
std::string readUntil(int fd, std::size_t n, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        char b[64];
        ssize_t k = ::read(fd, b, std::min(sizeof b, n - got.size()));
        if (k > 0) got.append(b, static_cast<std::size_t>(k));
        else ::usleep(1000);
    }
    return got;
}

int openRaw(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

}  // namespace

TEST(Testbed, UsbSerialNodeIsAPtyWithALink) {
    Testbed tb;
    tb.addUsbSerial({"04AB", "0c1D", "ttyACM0", "posterm"});
    tb.addRs232Ports();
    PtyTerminal t(tb.masterFd("ttyACM0"), {TerminalStep::answer("ATI\r", "\r\nT2\r\nOK\r\n")});
    for (const char *path : {"/dev/ttyACM0", "/dev/posterm"}) {
        int fd = openRaw(path);
        ASSERT_GE(fd, 0) << path;
        struct stat st{};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
        ::close(fd);
    }
    int fd = openRaw("/dev/ttyACM0");
    ASSERT_EQ(::write(fd, "ATI\r", 4), 4);
    EXPECT_EQ(readUntil(fd, 10, 2s), "\r\nT2\r\nOK\r\n");
    ::close(fd);
    for (int i = 0; i < 32; ++i) EXPECT_GE(tb.masterFd("/dev/ttyS" + std::to_string(i)), 0);
    EXPECT_THROW(tb.masterFd("ttyUSB9"), std::runtime_error);
}

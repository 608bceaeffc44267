// The shared serial fixtures themselves: a terminal played on a PTY answers,
// records, hangs up; the testbed's nodes open as character devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "pty_terminal.h"
#include "testbed.h"

using namespace std::chrono_literals;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

namespace {

std::string readFor(int fd, std::chrono::milliseconds total) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
        char b[64];
        ssize_t n = ::read(fd, b, sizeof b);
        if (n > 0) got.append(b, static_cast<std::size_t>(n));
        else ::usleep(2000);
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

TEST(PtyTerminal, AnswersInPiecesAndRecords) {
    PtyTerminal t(OwnedPty{}, {TerminalStep::answer("ATI\r", "\r\nT1", 5ms),
                               TerminalStep::send("\r\nOK\r\n", 40ms)});
    int fd = openRaw(t.slavePath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ATI\r", 4), 4);
    EXPECT_EQ(readFor(fd, 150ms), "\r\nT1\r\nOK\r\n");
    EXPECT_TRUE(t.waitDone(1s));
    ::close(fd);
    t.stop();
    t.stop();
    EXPECT_EQ(t.received(), "ATI\r");
    EXPECT_FALSE(t.failedStep());
}

TEST(PtyTerminal, SlowReplyAndHangUp) {
    TerminalStep slow = TerminalStep::answer("ATI\r", "AB", 0ms);
    slow.byteGap = 20ms;
    TerminalStep close = TerminalStep::closeAfter("", 100ms);
    PtyTerminal t(OwnedPty{}, {slow, close});
    int fd = openRaw(t.slavePath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ATI\r", 4), 4);
    EXPECT_EQ(readFor(fd, 10ms), "A");
    EXPECT_EQ(readFor(fd, 40ms), "B");
    ASSERT_TRUE(t.waitDone(1s));
    EXPECT_TRUE(t.hungUp());
    char b;
    EXPECT_EQ(::read(fd, &b, 1), 0);  // a hung-up tty reads as end of file
    EXPECT_EQ(::write(fd, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
}

TEST(PtyTerminal, MissingExpectNamesTheStep) {
    vyn::test::TerminalOptions o;
    o.expectTimeout = 30ms;
    PtyTerminal t(OwnedPty{}, {TerminalStep::answer("ATI\r", "x")}, o);
    EXPECT_TRUE(t.waitDone(1s));
    EXPECT_EQ(t.failedStep(), 0u);
}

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
    EXPECT_EQ(readFor(fd, 100ms), "\r\nT2\r\nOK\r\n");
    ::close(fd);
    for (int i = 0; i < 32; ++i) EXPECT_GE(tb.masterFd("/dev/ttyS" + std::to_string(i)), 0);
    EXPECT_THROW(tb.masterFd("ttyUSB9"), std::runtime_error);
}

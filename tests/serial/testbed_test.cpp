// The umockdev testbed wrapper: a USB serial node and its alias open as
// character devices backed by a PTY a simulated terminal plays on, and all 32
// RS232 nodes exist.
#include "testkit/testbed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "raw_tty.h"
#include "testkit/pty_terminal.h"

using namespace std::chrono_literals;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

using vyn::test::openRaw;
using vyn::test::readUntil;

TEST(Testbed, UsbSerialNodeIsAPtyWithALink) {
    Testbed tb;
    tb.addUsbSerial({"04AB", "0c1D", "ttyACM0", "posterm"});
    tb.addRs232Ports();
    PtyTerminal t(tb.masterFd("ttyACM0"), {TerminalStep::answer("ATI\r", "\r\nT2\r\nOK\r\n")});
    for (const char *path : {"/dev/ttyACM0", "/dev/posterm"}) {
        int fd = openRaw(path);
        ASSERT_GE(fd, 0) << path;
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
        ::close(fd);
    }
    int fd = openRaw("/dev/ttyACM0");
    ASSERT_EQ(::write(fd, "ATI\r", 4), 4);
    EXPECT_EQ(readUntil(fd, 10, 10s), "\r\nT2\r\nOK\r\n");
    ::close(fd);
    for (int i = 0; i < 32; ++i) EXPECT_GE(tb.masterFd("/dev/ttyS" + std::to_string(i)), 0);
    EXPECT_THROW(tb.masterFd("ttyUSB9"), std::runtime_error);
}

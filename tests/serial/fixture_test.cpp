// The simulated terminal itself: it answers, in pieces or slowly, records
// what it receives, hangs up, and names a step whose request never came.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "raw_tty.h"
#include "testkit/pty_terminal.h"

using namespace std::chrono_literals;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;

using vyn::test::openRaw;
using vyn::test::readUntil;

TEST(PtyTerminal, AnswersInPiecesAndRecords) {
    PtyTerminal t(OwnedPty{}, {TerminalStep::answer("ATI\r", "\r\nT1", 5ms),
                               TerminalStep::send("\r\nOK\r\n", 40ms)});
    int fd = openRaw(t.slavePath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ATI\r", 4), 4);
    EXPECT_EQ(readUntil(fd, 10, 10s), "\r\nT1\r\nOK\r\n");
    EXPECT_TRUE(t.waitDone(10s));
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
    std::string got = readUntil(fd, 2, 10s);
    EXPECT_EQ(got, "AB");
    ASSERT_TRUE(t.waitDone(10s));
    // The two bytes went out one at a time, at least the gap apart, as the
    // terminal stamped them (a busy reader may well see them together).
    const auto writes = t.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, "A");
    EXPECT_EQ(writes[1].bytes, "B");
    EXPECT_GE(writes[1].at - writes[0].at, 20ms);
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
    EXPECT_TRUE(t.waitDone(10s));
    EXPECT_EQ(t.failedStep(), 0u);
}

// The name query against PTYs played by a simulated terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "serial/companion.h"
#include "testkit/pty_terminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// 3 x 10 ms + 4 x 50 ms of waiting at most, plus room for a loaded machine.
constexpr auto kQueryBound = 3000ms;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;

struct PtyCase {
    const char *label;
    std::vector<TerminalStep> steps;
    int code;
    std::string name;
    std::string lastLog;  // with "%s" standing for the slave's path
};

void PrintTo(const PtyCase &c, std::ostream *os) { *os << c.label; }

std::string withPath(std::string text, const std::string &path) {
    auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

class PtyQuery : public ::testing::TestWithParam<PtyCase> {};

TEST_P(PtyQuery, CodeNameLogAndSettingsKept) {
    const auto &c = GetParam();
    PtyTerminal terminal(OwnedPty{}, c.steps);
    auto before = terminal.lineSettings();
    ASSERT_TRUE(before);
    vyn::test::LogCapture log;
    std::string name = "unchanged";
    EXPECT_EQ(vyn::serial::getCompanionName(terminal.slavePath().c_str(), name), c.code);
    EXPECT_EQ(name, c.code == 1 ? c.name : "unchanged");
    auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), withPath(c.lastLog, terminal.slavePath()));
    EXPECT_TRUE(terminal.waitDone(10s));
    terminal.stop();
    EXPECT_EQ(terminal.received(), "ATI\r");
    if (terminal.hungUp()) return;
    // The port is left as it was found, except that it no longer hangs up on close.
    auto after = terminal.lineSettings();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->c_cflag, before->c_cflag & ~static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ(after->c_iflag, before->c_iflag);
    EXPECT_EQ(after->c_oflag, before->c_oflag);
    EXPECT_EQ(after->c_lflag, before->c_lflag);
    EXPECT_EQ(after->c_cc[VMIN], before->c_cc[VMIN]);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, PtyQuery,
    ::testing::Values(PtyCase{"LineEndsAroundTheName",
                              {TerminalStep::answer("ATI\r", "\r\nABC\r\nOK\r\n")},
                              1,
                              "ABC",
                              "getCompanionName %s: Name=(ABC)"},
                      PtyCase{"TwoPieces40msApart",
                              {TerminalStep::answer("ATI\r", "\r\nT1"),
                               TerminalStep::send("\r\nOK\r\n", 40ms)},
                              1,
                              "T1",
                              "getCompanionName %s: Name=(T1)"},
                      PtyCase{"OkOnly",
                              {TerminalStep::answer("ATI\r", "\r\nOK\r\n")},
                              0,
                              "",
                              "ERROR: (getCompanionName %s): Name is null"},
                      PtyCase{"NoiseBeforeTheName",
                              {TerminalStep::answer("ATI\r", "\x01\x7f"),
                               TerminalStep::send("T3\r\nOK\r\n", 10ms)},
                              1,
                              "\x01\x7fT3",
                              "getCompanionName %s: Name=(\\x01\\x7FT3)"},
                      // A hung-up tty reads as end of file: nothing is received, no read failed.
                      PtyCase{"FarEndClosedDuringTheWait",
                              {TerminalStep::closeAfter("ATI\r")},
                              4,
                              "",
                              "ERROR: (getCompanionName %s): Nothing to read"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(PtyQueryTiming, SilentDeviceGives4AfterTheFourWaits) {
    PtyTerminal terminal(OwnedPty{}, {});
    vyn::test::LogCapture log;
    std::string name;
    auto start = Clock::now();
    EXPECT_EQ(vyn::serial::getCompanionName(terminal.slavePath().c_str(), name), 4);
    auto took = Clock::now() - start;
    // It waited all its time-outs, and no longer than they allow (with room
    // for a busy machine).
    EXPECT_GE(took, 195ms);
    EXPECT_LT(took, kQueryBound);
    EXPECT_EQ(log.entries().back(),
              "ERROR: (getCompanionName " + terminal.slavePath() + "): Nothing to read");
    EXPECT_TRUE(terminal.waitReceived(4, 10s));
    EXPECT_EQ(terminal.received(), "ATI\r");
}

// That a whole reply ends the receive waits at once is counted on the scripted
// tty (Exchange: one receive wait); over a real PTY the query just has to end
// within its time-outs with the name.
TEST(PtyQueryTiming, ReplyEndsTheQueryWithinItsTimeOuts) {
    PtyTerminal terminal(OwnedPty{}, {TerminalStep::answer("ATI\r", "T1\r\nOK\r\n")});
    std::string name;
    auto start = Clock::now();
    EXPECT_EQ(vyn::serial::getCompanionName(terminal.slavePath().c_str(), name), 1);
    EXPECT_LT(Clock::now() - start, kQueryBound);
    EXPECT_EQ(name, "T1");
}

TEST(PathQuery, MissingPathGives9) {
    vyn::test::LogCapture log;
    std::string name = "unchanged";
    EXPECT_EQ(vyn::serial::getCompanionName("/tmp/no-such-tty", name), 9);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(log.entries().back(),
              "ERROR: (getCompanionName /tmp/no-such-tty): Unable to open port com 2");
}

TEST(PathQuery, RegularFileIsRefusedAndLeftAlone) {
    const std::string path = "/tmp/not-a-tty.txt";
    const std::string content = "precious first bytes\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    vyn::test::LogCapture log;
    std::string name = "unchanged";
    EXPECT_EQ(vyn::serial::getCompanionName(path.c_str(), name), 9);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(log.entries().back(), "ERROR: (getCompanionName " + path +
                                        "): Unable to open port com " + std::to_string(ENOTTY));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), content);
    ::unlink(path.c_str());
}

TEST(PathQuery, DescriptorIsClosedOnEveryPath) {
    // Whatever the outcome, the query leaves no descriptor behind.
    auto openCount = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    };
    OwnedPty silentPty;
    std::string silent = silentPty.slavePath();
    int before = openCount();
    std::string name;
    vyn::serial::getCompanionName("/tmp/no-such-tty", name);
    vyn::serial::getCompanionName("/proc/self/status", name);
    vyn::serial::getCompanionName(silent.c_str(), name);
    EXPECT_EQ(openCount(), before);
}

}  // namespace

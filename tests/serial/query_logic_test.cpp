// The name query's exchange against a scripted set of system calls: codes, log
// lines, waits, order of effects, and the settings put back before the close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "log_capture.h"
#include "scripted_tty.h"
#include "serial/companion.h"
#include "serial/tty.h"

namespace {

using vyn::serial::extractCompanionName;
using vyn::serial::queryCompanionName;
using vyn::test::Io;
using vyn::test::kReady;
using vyn::test::kSent;
using vyn::test::ScriptedTty;
using vyn::test::Wait;

// ---- name extraction -------------------------------------------------------

struct ExtractCase {
    std::string reply;
    std::string name;
};

// PrintToString shows control bytes and zero bytes as escapes, so a failing reply can be read in
// the test output.
void PrintTo(const ExtractCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.reply); }

class Extraction : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extraction, Name) { EXPECT_EQ(extractCompanionName(GetParam().reply), GetParam().name); }

// The steps combine: the text ends at a zero byte, CR and LF are dropped, and the rest is cut at
// the first OK. "BOOKS\r\nOK" becomes "BOOKSOK", whose first OK starts at index 2, which leaves
// "BO". The search heeds case, so "Ok ok OK" is cut at its last word. Replies with a zero byte are
// built with an explicit length, because a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Replies, Extraction,
    ::testing::Values(ExtractCase{"\r\nABC\r\nOK\r\n", "ABC"},      //
                      ExtractCase{"\r\nOK\r\n", ""},                //
                      ExtractCase{"OK", ""},                        //
                      ExtractCase{"AB", "AB"},                      // no OK: the whole text
                      ExtractCase{"AB\r\nCD\nOK", "ABCD"},          // lines joined
                      ExtractCase{"BOOKS\r\nOK", "BO"},             // cut at the first OK
                      ExtractCase{"  T1 \r\nOK", "  T1 "},          // spaces stay
                      ExtractCase{std::string("T1\0OK", 5), "T1"},  // NUL ends the text
                      ExtractCase{std::string("\0T1", 3), ""},      //
                      ExtractCase{"O\r\nK", ""},    // CR/LF removed before the OK search
                      ExtractCase{"\n\r\n\r", ""},  //
                      ExtractCase{"T\tX\x7f\r\nOK", "T\tX\x7f"}, ExtractCase{"", ""},
                      ExtractCase{"Ok ok OK", "Ok ok "}));

// ---- the exchange ----------------------------------------------------------

struct ExchangeCase {
    const char *label;
    // Fills the queues of waits, writes and reads. A wait that is not scripted behaves as a
    // time-out, which lets the cases leave out the silent passes.
    void (*script)(ScriptedTty &);
    // The query's return value: 1 for a name, 0 for a reply without one, 3 for a failed read, 4
    // for no reply, 9 for a port not opened, 10 for a failed request.
    int code;
    std::string name;              // expected name when code is 1
    std::vector<std::string> log;  // exact lines, in order
    // Four is the most the query makes; a lower count shows that it stopped early.
    int readWaits;                 // number of receive waits made
};

void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.label; }

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

// Runs one scripted exchange and checks the result from every side: code, name, log, open and
// close counts, and waits. The trace is added to most checks, since it tells which step went
// astray.
TEST_P(Exchange, CodeLogAndCleanClose) {
    const auto &c = GetParam();
    ScriptedTty tty;
    c.script(tty);
    vyn::test::LogCapture log;
    std::string name = "before";
    int code = queryCompanionName(tty, "/dev/ttyX", name);
    EXPECT_EQ(code, c.code) << tty.calls();
    // The caller's string changes only with code 1. Code 0, a reply without a name, also leaves
    // "before" in place instead of emptying it.
    EXPECT_EQ(name, code == 1 ? c.name : "before");
    EXPECT_EQ(log.entries(), c.log) << tty.calls();
    EXPECT_EQ(tty.closeCount, tty.openCount) << tty.calls();
    int readWaits = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 0 or 1 to the count.
    for (const auto &t : tty.trace) readWaits += t.rfind("waitr", 0) == 0;
    EXPECT_EQ(readWaits, c.readWaits) << tty.calls();
    // The number after the prefix is the time-out asked for. It must be the same on every pass, so
    // a retry neither shortens nor lengthens its wait.
    for (const auto &t : tty.trace) {
        if (t.rfind("waitw", 0) == 0) {
            EXPECT_EQ(t, "waitw10000");
        } else if (t.rfind("waitr", 0) == 0) {
            EXPECT_EQ(t, "waitr50000");
        }
    }
}

// Ends in a blank because the cases append the error number.
const char *const kOpenFail = "ERROR: (getCompanionName /dev/ttyX): Unable to open port com ";
const char *const kNothing = "ERROR: (getCompanionName /dev/ttyX): Nothing to read";
const char *const kNull = "ERROR: (getCompanionName /dev/ttyX): Name is null";
// text as the log shows it: a reply's control bytes escaped (\r, \n, \xHH)
std::string recv(int n, const std::string &text) {
    // The count is the total received so far, in raw bytes before escaping. A reply "\r\nT1"
    // followed by "\r\nOK\r\n" is logged first as 4 and then as 10, the second time with the whole
    // text.
    return "INFO: (getCompanionName /dev/ttyX): receive:" + std::to_string(n) + "/" + text;
}
// This line carries no severity, and no parentheses around the function and port, unlike the
// others.
std::string named(const std::string &n) { return "getCompanionName /dev/ttyX: Name=(" + n + ")"; }

// The table goes through the exchange in order: open, request, then replies. Log lines are
// compared exactly, so a change of wording in the library has to be made here too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exchange,
    ::testing::Values(
        ExchangeCase{"OpenFails",
                     [](ScriptedTty &t) { t.openResult = -1, t.openErrno = ENOENT; },
                     9,
                     "",
                     {std::string(kOpenFail) + "2"},
                     0},
        ExchangeCase{"NotACharacterDevice",
                     [](ScriptedTty &t) { t.charDevice = 0; },
                     9,
                     "",
                     {std::string(kOpenFail) + std::to_string(ENOTTY)},
                     0},
        ExchangeCase{"CannotExamine",
                     [](ScriptedTty &t) {
                         // The check itself fails here, so its own error is logged. In the case
                         // above the check succeeds with the answer no, and ENOTTY is reported.
                         t.charDevice = -1;
                         t.charDeviceErrno = EBADF;
                     },
                     9,
                     "",
                     {std::string(kOpenFail) + std::to_string(EBADF)},
                     0},
        ExchangeCase{"WriteWaitFails",
                     [](ScriptedTty &t) {
                         // An interrupted wait is not tried again: it ends the query with 10,
                         // before any receive wait.
                         t.writeWaits = {{-1, false, EINTR}};
                     },
                     10,
                     "",
                     {"ERROR: (getCompanionName /dev/ttyX): fail to request:-1/4"},
                     0},
        ExchangeCase{"ThreeWritesFail",
                     [](ScriptedTty &t) {
                         // The request gets three tries. When the last of them fails too, the
                         // query gives up with one log line, not one for each try.
                         t.writeWaits = {kReady, kReady, kReady};
                         t.writes = {{"", -1, EIO}, {"", -1, EIO}, {"", -1, EIO}};
                     },
                     10,
                     "",
                     {"ERROR: (getCompanionName /dev/ttyX): fail to request:-1/5"},
                     0},
        ExchangeCase{"NeverWritableStillReads",
                     [](ScriptedTty &t) {
                         // No write wait is scripted, so the port never becomes writable. That is
                         // not an error: the query goes on to listen, and a reply that arrives
                         // anyway is used.
                         t.readWaits = {kReady};
                         t.reads = {{"\r\nT9\r\nOK\r\n", 0}};
                     },
                     1,
                     "T9",
                     {recv(10, "\\r\\nT9\\r\\nOK\\r\\n"), named("T9")},
                     1},
        ExchangeCase{"ZeroBytesWrittenThenSilent",
                     [](ScriptedTty &t) {
                         // A write that takes zero bytes is not a failure either. After three of
                         // them the query still listens through its four passes and ends with 4,
                         // not 10.
                         t.writeWaits = {kReady, kReady, kReady};
                         t.writes = {{"", 0}, {"", 0}, {"", 0}};
                     },
                     4,
                     "",
                     {kNothing},
                     4},
        ExchangeCase{"FirstWriteFailsSecondSends",
                     [](ScriptedTty &t) {
                         // The failed first try is not logged once a later one gets through. The
                         // second write reports 2 bytes of the 4-byte request, and the query still
                         // moves on to reading.
                         t.writeWaits = {kReady, kReady};
                         t.writes = {{"", -1, EIO}, {"", 2}};
                     },
                     4,
                     "",
                     {kNothing},
                     4},
        ExchangeCase{"Silent",
                     [](ScriptedTty &t) { t.writeWaits = {kReady}, t.writes = {kSent}; },
                     4,
                     "",
                     {kNothing},
                     4},
        ExchangeCase{"ReadFails",
                     [](ScriptedTty &t) {
                         // An error with nothing received yet ends the query at once, after one
                         // wait; the log gives the result -1 and the error number 5 (EIO).
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         t.readWaits = {kReady};
                         t.reads = {{"", -1, EIO}};
                     },
                     3,
                     "",
                     {"ERROR: (getCompanionName /dev/ttyX): Unable to read port com -1 5"},
                     1},
        ExchangeCase{"ReadWaitFails",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         // The first wait times out, which only uses up a pass. The second fails,
                         // and that ends the query even though passes are left.
                         t.readWaits = {{0, false}, {-1, false, EINTR}};
                     },
                     3,
                     "",
                     {"ERROR: (getCompanionName /dev/ttyX): Unable to read port com -1 4"},
                     2},
        ExchangeCase{"WouldBlockThenTimeOuts",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         // EAGAIN after a ready wait counts like a time-out and uses up its pass,
                         // so there are four waits in all, not five.
                         t.readWaits = {kReady};
                         t.reads = {{"", -1, EAGAIN}};
                     },
                     4,
                     "",
                     {kNothing},
                     4},
        ExchangeCase{"WouldBlockOnTheLastPass",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         // The same EAGAIN on the fourth pass has no pass after it, so it is
                         // reported as a read error: 3 here, where the case above gives 4.
                         t.readWaits = {{0, false}, {0, false}, {0, false}, kReady};
                         t.reads = {{"", -1, EAGAIN}};
                     },
                     3,
                     "",
                     {"ERROR: (getCompanionName /dev/ttyX): Unable to read port com -1 " +
                      std::to_string(EAGAIN)},
                     4},
        ExchangeCase{"HungUpReadsEndOfFile",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         // A read of zero bytes does not end the loop. Each pass logs an empty
                         // receive line, and since nothing was gathered the result is the same as
                         // for silence.
                         t.readWaits = {kReady, kReady, kReady, kReady};
                         t.reads = {{"", 0}, {"", 0}, {"", 0}, {"", 0}};
                     },
                     4,
                     "",
                     {recv(0, ""), recv(0, ""), recv(0, ""), recv(0, ""), kNothing},
                     4},
        ExchangeCase{"ReplyWithLineEnds",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         t.readWaits = {kReady};
                         // Eleven bytes: three line ends of two bytes each, the three letters and
                         // the OK. The OK ends the exchange on the first pass.
                         t.reads = {{"\r\nABC\r\nOK\r\n", 0}};
                     },
                     1,
                     "ABC",
                     {recv(11, "\\r\\nABC\\r\\nOK\\r\\n"), named("ABC")},
                     1},
        ExchangeCase{"TwoPieces",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         // The first piece has no OK, so the query keeps waiting. The time-out
                         // between the pieces does not discard it, and the second piece is added
                         // to it.
                         t.readWaits = {kReady, {0, false}, kReady};
                         t.reads = {{"\r\nT1", 0}, {"\r\nOK\r\n", 0}};
                     },
                     1,
                     "T1",
                     {recv(4, "\\r\\nT1"), recv(10, "\\r\\nT1\\r\\nOK\\r\\n"), named("T1")},
                     3},
        ExchangeCase{"TwoBytesWaitAllPasses",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         t.readWaits = {kReady};
                         // Without an OK the query uses up its passes, then takes what it has as
                         // the name.
                         t.reads = {{"AB", 0}};
                     },
                     1,
                     "AB",
                     {recv(2, "AB"), named("AB")},
                     4},
        ExchangeCase{"TwoByteOkWaitsAllPasses",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         t.readWaits = {kReady};
                         // Two bytes do not end the wait early even when they are the OK itself,
                         // while the four bytes of the next case do. After the last pass nothing
                         // is left before the OK, which gives 0.
                         t.reads = {{"OK", 0}};
                     },
                     0,
                     "",
                     {recv(2, "OK"), kNull},
                     4},
        ExchangeCase{"OkOnly",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         t.readWaits = {kReady};
                         t.reads = {{"OK\r\n", 0}};
                     },
                     0,
                     "",
                     {recv(4, "OK\\r\\n"), kNull},
                     1},
        ExchangeCase{"NameThenReadError",
                     [](ScriptedTty &t) {
                         t.writeWaits = {kReady}, t.writes = {kSent};
                         t.readWaits = {kReady, kReady};
                         // An error after some text has arrived is not reported: the text in hand
                         // is used and the code is 1. The same error with nothing received gives
                         // 3, as in ReadFails.
                         t.reads = {{"AB", 0}, {"", -1, EIO}};
                     },
                     1,
                     "AB",
                     {recv(2, "AB"), named("AB")},
                     2}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ExchangeDetails, OpenFlagsLineSettingsAndRestore) {
    ScriptedTty tty;
    tty.writeWaits = {kReady};
    tty.writes = {kSent};
    tty.readWaits = {kReady};
    tty.reads = {{"T1\r\nOK", 0}};
    std::string name;
    ASSERT_EQ(queryCompanionName(tty, "/dev/ttyX", name), 1);
    EXPECT_EQ(tty.openFlags, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(
        tty.calls(),
        "open ischr flock getexcl excl getattr flush setattr waitw10000 write:ATI\r waitr50000 "
        "read setattr nxcl unlock close");
    // Stops the test before the two records are indexed: the query's own settings first, the
    // restored ones second.
    ASSERT_EQ(tty.applied.size(), 2u);
    const termios &set = tty.applied[0];
    EXPECT_EQ(set.c_cflag, 0x18b2u);
    EXPECT_EQ(set.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(set.c_oflag, 0u);
    EXPECT_EQ(set.c_lflag, 0u);
    // Together with VTIME 0 this differs from the 5 and 9 the scripted terminal starts with, so
    // the checks below can tell a real restore from settings left as the query made them.
    EXPECT_EQ(set.c_cc[VMIN], 1);
    EXPECT_EQ(set.c_cc[VTIME], 0);
    EXPECT_EQ(set.c_cc[VINTR], 3);  // other control characters as read
    const termios &back = tty.applied[1];
    // The one difference from the initial settings. With HUPCL set, the last close would lower the
    // modem control lines, so it is cleared in what is put back.
    EXPECT_EQ(back.c_cflag, tty.initial.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ(back.c_iflag, tty.initial.c_iflag);
    EXPECT_EQ(back.c_oflag, tty.initial.c_oflag);
    EXPECT_EQ(back.c_lflag, tty.initial.c_lflag);
    EXPECT_EQ(back.c_cc[VMIN], 5);
    EXPECT_EQ(back.c_cc[VTIME], 9);
}

// Covers a failed write wait, three failed writes and a silent terminal. The order matters: once
// the hold is given up another program may take the port, so the settings must be back by then.
TEST(ExchangeDetails, SettingsPutBackBeforeEveryCloseAfterTheChange) {
    // the failure paths after the change of settings
    std::vector<void (*)(ScriptedTty &)> scripts = {
        [](ScriptedTty &t) {
            t.writeWaits = {{-1, false, EINTR}};
        },
        [](ScriptedTty &t) {
            t.writeWaits = {kReady, kReady, kReady};
            t.writes = {{"", -1, EIO}, {"", -1, EIO}, {"", -1, EIO}};
        },
        [](ScriptedTty &) {},
    };
    for (auto script : scripts) {
        ScriptedTty tty;
        script(tty);
        std::string name;
        queryCompanionName(tty, "/dev/ttyX", name);
        ASSERT_GE(tty.trace.size(), 4u);
        // settings back first, then the hold given up, then the close
        EXPECT_EQ(std::vector<std::string>(tty.trace.end() - 4, tty.trace.end()),
                  (std::vector<std::string>{"setattr", "nxcl", "unlock", "close"}))
            << tty.calls();
        // One change by the query and one restore; a third would mean the settings were put back
        // twice.
        EXPECT_EQ(tty.applied.size(), 2u);
    }
}

// When getattr fails there is nothing saved to restore, and a restore would apply made-up values.
// The query still goes on with its own settings and ends with 4 because no reply is scripted.
TEST(ExchangeDetails, NothingPutBackWhenTheSettingsCouldNotBeRead) {
    ScriptedTty tty;
    tty.getAttrErrno = ENOTTY;
    std::string name;
    EXPECT_EQ(queryCompanionName(tty, "/dev/ttyX", name), 4);
    ASSERT_EQ(tty.applied.size(), 1u);  // only the query's own settings
    EXPECT_EQ(tty.applied[0].c_cflag, 0x18b2u);
    // Zero here, against 3 in the test where the settings could be read and the control characters
    // were carried over.
    EXPECT_EQ(tty.applied[0].c_cc[VINTR], 0);  // started from a zero-filled record
    EXPECT_EQ(tty.trace.back(), "close");
}

TEST(ExchangeDetails, NotACharacterDeviceIsNeverWrittenOrChanged) {
    ScriptedTty tty;
    tty.charDevice = 0;
    std::string name;
    EXPECT_EQ(queryCompanionName(tty, "/dev/ttyX", name), 9);
    // The device check comes straight after the open, before the flock, the settings and the
    // request, so a regular file opened by mistake is closed untouched.
    EXPECT_EQ(tty.calls(), "open ischr close");
}

TEST(ExchangeDetails, ReplyIsCappedAt255Bytes) {
    ScriptedTty tty;
    tty.writeWaits = {kReady};
    tty.writes = {kSent};
    tty.readWaits = {kReady, kReady};
    // The terminal offers 300 bytes, but the query asks for at most 255, and the rest never enters
    // the name. There is no OK in the text, so a second pass follows.
    tty.reads = {{std::string(300, 'A'), 0}, {"", 0}};
    std::string name;
    EXPECT_EQ(queryCompanionName(tty, "/dev/ttyX", name), 1);
    EXPECT_EQ(name, std::string(255, 'A'));
    ASSERT_EQ(tty.readSizes.size(), 2u);
    EXPECT_EQ(tty.readSizes[0], 255u);
    // Each read asks for the room that is left: 255 - 255 = 0. A fixed size here would write past
    // the end of a full buffer.
    EXPECT_EQ(tty.readSizes[1], 0u);
}

}  // namespace

// Whether another program holds a port: the lock files' forms, the names
// looked for, and the query against a port held each way, over scripted
// system calls (the same holders against real PTYs are in the search and
// activation tests).
#include "serial/port_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "log_capture.h"
#include "scripted_tty.h"
#include "serial/companion.h"

namespace {

using vyn::serial::lockFileHolder;
using vyn::serial::lockFileName;
using vyn::serial::lockFilePid;
using vyn::serial::queryCompanionName;
using vyn::test::Io;
using vyn::test::kReady;
using vyn::test::kSent;
using vyn::test::ScriptedTty;

// Copies the id in this machine's own byte order, as a program that writes its raw int would leave
// it. The fixed 32-bit type keeps the result at four bytes: on a little-endian machine binary(7)
// is the byte 7 followed by three zero bytes.
std::string binary(std::int32_t pid) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &pid, 4);
    return bytes;
}

// ---- the lock file's contents ------------------------------------------------

struct PidCase {
    // The generator at the end of the instantiation turns this into the test's name, so it must be
    // unique in the table and hold no blanks or punctuation.
    const char *label;
    std::string contents;
    // nullopt says the contents name no process, which covers both empty text and numbers that
    // cannot be a process id.
    std::optional<long> pid;
};

// GoogleTest finds this by argument lookup and prints the label for a failing case, in place of a
// dump of the struct's bytes.
void PrintTo(const PidCase &c, std::ostream *os) { *os << c.label; }

class LockFilePid : public ::testing::TestWithParam<PidCase> {};

TEST_P(LockFilePid, Parsed) { EXPECT_EQ(lockFilePid(GetParam().contents), GetParam().pid); }

// Length alone cannot tell the two forms apart: "123\n" has four bytes, like a binary id, and must
// be read as text. On a little-endian machine 0x3120 is stored as a blank, the digit 1 and two
// zero bytes, so the zeros decide. Five bytes with zeros fit neither form. The two values around
// 2147483647 pin the upper limit, and zero and negative ids are refused in both forms.
INSTANTIATE_TEST_SUITE_P(
    Forms, LockFilePid,
    ::testing::Values(
        PidCase{"Hdb", "      1234\n", 1234}, PidCase{"HdbWithoutNewline", "      1234", 1234},
        PidCase{"Bare", "77\n", 77}, PidCase{"FourAsciiBytes", "123\n", 123},
        PidCase{"MinicomsNameAndUser", "      4321 minicom root\n", 4321},
        PidCase{"TabBefore", "\t55\n", 55}, PidCase{"LargestInt", "2147483647\n", 2147483647},
        PidCase{"Binary", binary(4321), 4321},
        // each byte of these could be ASCII: the zero byte says binary
        PidCase{"BinaryOfBlankAndDigit", binary(0x3120), 0x3120},
        PidCase{"BinaryOfOneByte", binary(7), 7}, PidCase{"Empty", "", std::nullopt},
        PidCase{"OnlyBlanks", "    \n", std::nullopt}, PidCase{"Letters", "abc\n", std::nullopt},
        PidCase{"DigitsThenLetters", "12ab\n", std::nullopt}, PidCase{"Zero", "0\n", std::nullopt},
        PidCase{"Negative", "-5\n", std::nullopt}, PidCase{"PastInt", "2147483648\n", std::nullopt},
        PidCase{"BinaryZero", binary(0), std::nullopt},
        PidCase{"BinaryNegative", binary(-3), std::nullopt},
        PidCase{"FiveBytesWithZeros", std::string("12\0\0\0", 5), std::nullopt}),
    [](const auto &info) { return std::string(info.param.label); });

// The name is built from what follows the last slash, without resolving links: a by-id alias gives
// the alias's own name. A path that ends in a slash leaves nothing to name and gives an empty
// string, not a bare "LCK..".
TEST(LockFileName, TheFileNameOfThePath) {
    EXPECT_EQ(lockFileName("/dev/ttyS1"), "LCK..ttyS1");
    EXPECT_EQ(lockFileName("/dev/serial/by-id/usb-T"), "LCK..usb-T");
    EXPECT_EQ(lockFileName("ttyX"), "LCK..ttyX");
    EXPECT_EQ(lockFileName("/dev/"), "");
}

// ---- the lock files of a port ------------------------------------------------

struct HolderCase {
    const char *label;
    // A plain function pointer, so the lambdas in the table cannot capture; whatever a case needs
    // has to be written into the tty it is given.
    void (*setUp)(ScriptedTty &);
    // The exact text that goes on into the log line, or nullopt when the lock files leave the port
    // free.
    std::optional<std::string> holder;
};

void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.label; }

class LockFileHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(LockFileHolder, Found) {
    ScriptedTty tty;
    // Ids 200 and 300 count as running before the case's own setup, which may add more. An id
    // outside this set, such as 999 in the table, stands for a process that has ended.
    tty.livePids = {200, 300};
    GetParam().setUp(tty);
    EXPECT_EQ(lockFileHolder(tty, "/dev/ttyS1"), GetParam().holder);
}

// A lock file that exists but gives no usable id, because it is empty or reading it is denied,
// counts as a hold, since nothing shows that its owner is gone. ENOTDIR means there is no such
// folder and so no lock. The ttyS10 case guards against matching by prefix, as that name begins
// with ttyS1.
INSTANTIATE_TEST_SUITE_P(
    Ports, LockFileHolder,
    ::testing::Values(
        HolderCase{"None", [](ScriptedTty &) {}, std::nullopt},
        HolderCase{"LiveProcess",
                   [](ScriptedTty &t) { t.lockFiles["/run/lock/LCK..ttyS1"] = "       200\n"; },
                   "process 200 (lock file /run/lock/LCK..ttyS1)"},
        HolderCase{"InVarLock",
                   [](ScriptedTty &t) { t.lockFiles["/var/lock/LCK..ttyS1"] = binary(300); },
                   "process 300 (lock file /var/lock/LCK..ttyS1)"},
        HolderCase{"StaleLockIsIgnored",
                   [](ScriptedTty &t) { t.lockFiles["/run/lock/LCK..ttyS1"] = "       999\n"; },
                   std::nullopt},
        HolderCase{"OwnProcessDoesNotHold",
                   [](ScriptedTty &t) {
                       // Id 100 is made live first, so that the lock cannot be passed over as
                       // stale: the port is free here because the id is the asking process's own.
                       t.livePids.insert(100);
                       t.lockFiles["/run/lock/LCK..ttyS1"] = "       100\n";
                   },
                   std::nullopt},
        HolderCase{"StaleFirstLiveSecond",
                   [](ScriptedTty &t) {
                       // A stale lock in the first folder must not end the search: 999 is dropped
                       // and the live 300 in the second folder is still found.
                       t.lockFiles["/run/lock/LCK..ttyS1"] = "999\n";
                       t.lockFiles["/var/lock/LCK..ttyS1"] = "300\n";
                   },
                   "process 300 (lock file /var/lock/LCK..ttyS1)"},
        HolderCase{"AnotherPortsLock",
                   [](ScriptedTty &t) { t.lockFiles["/run/lock/LCK..ttyS10"] = "200\n"; },
                   std::nullopt},
        HolderCase{"EmptyLockHolds",
                   [](ScriptedTty &t) { t.lockFiles["/run/lock/LCK..ttyS1"] = ""; },
                   "a lock file without a process id: /run/lock/LCK..ttyS1"},
        HolderCase{"UnreadableLockHolds",
                   [](ScriptedTty &t) { t.unreadableLockFiles["/run/lock/LCK..ttyS1"] = EACCES; },
                   "a lock file that cannot be read: /run/lock/LCK..ttyS1"},
        HolderCase{"NoLockFolder",
                   [](ScriptedTty &t) { t.unreadableLockFiles["/var/lock/LCK..ttyS1"] = ENOTDIR; },
                   std::nullopt}),
    [](const auto &info) { return std::string(info.param.label); });

// With no lock in either place, both folders are read, /run/lock first. Comparing the whole list
// also catches a repeated read or a further folder.
TEST(LockFileHolder, LooksInBothFolders) {
    ScriptedTty tty;
    EXPECT_EQ(lockFileHolder(tty, "/dev/posterm"), std::nullopt);
    EXPECT_EQ(tty.lockReads,
              (std::vector<std::string>{"/run/lock/LCK..posterm", "/var/lock/LCK..posterm"}));
}

// ---- the query against a held port ---------------------------------------------

// A terminal that would answer at once, so that a query that asks it finds it.
void answering(ScriptedTty &t) {
    // One write and one read are enough: the six bytes hold both a name and the closing OK, so the
    // exchange ends on its first receive pass.
    t.writeWaits = {kReady};
    t.writes = {kSent};
    t.readWaits = {kReady};
    t.reads = {{"T1\r\nOK", 0}};
}

struct HeldCase {
    const char *label;
    void (*hold)(ScriptedTty &);
    // Empty when the hold is found before the open.
    std::string calls;  // every call on the device
    std::string what;   // the log line's "port held by ..."
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.label; }

class HeldPort : public ::testing::TestWithParam<HeldCase> {};

// The terminal is ready to answer, so a query that overlooked the hold would return VYN_OK with
// "T1" and fail here. The name starts as "before" to show that a refused query leaves the caller's
// string alone.
TEST_P(HeldPort, Gives9AndNoByte) {
    const HeldCase &c = GetParam();
    ScriptedTty tty;
    answering(tty);
    tty.livePids = {200};
    c.hold(tty);
    // Made after the setup and before the query, so that the list compared below holds the query's
    // lines.
    vyn::test::LogCapture log;
    std::string name = "before";
    EXPECT_EQ(queryCompanionName(tty, "/dev/ttyX", name), VYN_ERR_OPEN_PORT);
    EXPECT_EQ(name, "before");
    EXPECT_EQ(tty.calls(), c.calls);
    EXPECT_EQ(tty.closeCount, tty.openCount);
    EXPECT_EQ(log.entries(), std::vector<std::string>{
                                 "ERROR: (getCompanionName /dev/ttyX): port held by " + c.what});
}

// The cases follow the order of the query's checks: lock file by path, open, lock file by node,
// flock, exclusive mode. Each expected trace therefore gets further than the one before it, and
// none reaches getattr or a write.
INSTANTIATE_TEST_SUITE_P(
    Holders, HeldPort,
    ::testing::Values(
        // not even opened
        HeldCase{"LockFile",
                 [](ScriptedTty &t) { t.lockFiles["/run/lock/LCK..ttyX"] = "       200\n"; }, "",
                 "process 200 (lock file /run/lock/LCK..ttyX)"},
        HeldCase{"ExclusiveModeRefusesTheOpen",
                 [](ScriptedTty &t) {
                     // The open itself fails, so there is no descriptor to close and the trace
                     // ends at "open".
                     t.openResult = -1;
                     t.openErrno = EBUSY;
                 },
                 "open", "exclusive mode (open: EBUSY)"},
        // an alias: the node it leads to is locked under its own name
        HeldCase{"LockFileOfTheNode",
                 [](ScriptedTty &t) {
                     // The node is looked up after the open, which is why this hold shows up later
                     // than a lock on the path asked for. The flock has not been tried yet, so
                     // there is no unlock before the close.
                     t.node = "/dev/ttyACM0";
                     t.lockFiles["/var/lock/LCK..ttyACM0"] = "       200\n";
                 },
                 "open ischr close", "process 200 (lock file /var/lock/LCK..ttyACM0)"},
        HeldCase{"FlockOfAnotherDescriptor", [](ScriptedTty &t) { t.flockErrno = EWOULDBLOCK; },
                 "open ischr flock close", "a flock on another descriptor"},
        // an open that exclusive mode lets through (CAP_SYS_ADMIN): the flock
        // taken is given back
        HeldCase{"ExclusiveModeSeenAfterTheOpen", [](ScriptedTty &t) { t.exclusiveModeResult = 1; },
                 "open ischr flock getexcl unlock close", "exclusive mode (TIOCEXCL)"}),
    [](const auto &info) { return std::string(info.param.label); });

struct FreeCase {
    const char *label;
    void (*setUp)(ScriptedTty &);
    std::string holdCalls;     // between ischr and getattr
    std::string releaseCalls;  // between the settings put back and the close
};

void PrintTo(const FreeCase &c, std::ostream *os) { *os << c.label; }

class FreePort : public ::testing::TestWithParam<FreeCase> {};

// The exchange in the middle of the trace is the same for each case; the cases differ in how the
// hold is taken before it and given back after it. The release comes after the second setattr, so
// the settings are put back while the port is still held.
TEST_P(FreePort, IsAskedWhileHeldByTheQuery) {
    const FreeCase &c = GetParam();
    ScriptedTty tty;
    answering(tty);
    c.setUp(tty);
    std::string name;
    EXPECT_EQ(queryCompanionName(tty, "/dev/ttyX", name), VYN_OK);
    EXPECT_EQ(name, "T1");
    EXPECT_EQ(tty.calls(), "open ischr " + c.holdCalls +
                               " getattr flush setattr waitw10000 write:ATI\r waitr50000 read "
                               "setattr " +
                               (c.releaseCalls.empty() ? "" : c.releaseCalls + " ") + "close");
}

// Only what was taken is given back, in reverse order: no nxcl when setting exclusive mode failed,
// no unlock when the flock failed. An unknown exclusive state (-1) does not stop the query, which
// still sets the mode and clears it.
INSTANTIATE_TEST_SUITE_P(
    Ports, FreePort,
    ::testing::Values(
        FreeCase{"FlockAndExclusiveMode", [](ScriptedTty &) {}, "flock getexcl excl",
                 "nxcl unlock"},
        // umockdev's nodes: the port is asked without exclusive mode
        FreeCase{"ExclusiveModeRefused", [](ScriptedTty &t) { t.setExclusiveErrno = EINVAL; },
                 "flock getexcl excl", "unlock"},
        FreeCase{"ExclusiveModeUnknown", [](ScriptedTty &t) { t.exclusiveModeResult = -1; },
                 "flock getexcl excl", "nxcl unlock"},
        // an error other than EWOULDBLOCK says nothing of other holders
        FreeCase{"NoFlockAvailable", [](ScriptedTty &t) { t.flockErrno = ENOLCK; },
                 "flock getexcl excl", "nxcl"},
        FreeCase{"NodeOfTheSameName",
                 [](ScriptedTty &t) {
                     // The node equals the path asked for, and the lock of a live process belongs
                     // to ttyA, so neither may be taken for a hold on ttyX.
                     t.node = "/dev/ttyX";
                     t.livePids = {200};
                     t.lockFiles["/run/lock/LCK..ttyA"] = "200\n";
                 },
                 "flock getexcl excl", "nxcl unlock"},
        FreeCase{"StaleLockFile",
                 [](ScriptedTty &t) { t.lockFiles["/run/lock/LCK..ttyX"] = "       999\n"; },
                 "flock getexcl excl", "nxcl unlock"}),
    [](const auto &info) { return std::string(info.param.label); });

// Every way out after the hold was taken gives it back before the close.
TEST(FreePort, HoldGivenBackOnEveryFailure) {
    // The numbers beside the scripts are the codes the query returns: a failed write wait, a
    // failed read, and a terminal that stays silent.
    std::vector<void (*)(ScriptedTty &)> scripts = {
        [](ScriptedTty &t) {
            t.writeWaits = {{-1, false, EINTR}};
        },  // 10
        [](ScriptedTty &t) {
            t.writeWaits = {kReady}, t.writes = {kSent};
            t.readWaits = {kReady};
            t.reads = {{"", -1, EIO}};  // 3
        },
        [](ScriptedTty &) {},  // 4
    };
    for (auto script : scripts) {
        ScriptedTty tty;
        script(tty);
        std::string name;
        EXPECT_NE(queryCompanionName(tty, "/dev/ttyX", name), VYN_OK);
        // Keeps the iterator arithmetic below inside the trace; a shorter trace stops the test
        // here.
        ASSERT_GE(tty.trace.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(tty.trace.end() - 3, tty.trace.end()),
                  (std::vector<std::string>{"nxcl", "unlock", "close"}))
            << tty.calls();
    }
}

}  // namespace

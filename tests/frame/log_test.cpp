// The log: line format, moving it, and the refusal of planted files.
#include "frame/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VynUtilities.h"
#include "testkit/files.h"

// Declared by hand because the definition has C linkage. The Abi test compares its return value
// with numbers fixed on the C++ side.
extern "C" int vyn_abi_check_from_c(void);

namespace {

using vyn::test::readFile;
using vyn::test::writeFile;

// Length of the line prefix "99.99.00 hh:mm:ss dd/mm/yyyy\t" at text[at], or 0.
std::size_t prefixAt(const std::string &text, std::size_t at) {
    // Digits other than 0 and all punctuation must match exactly, so "99.99." is literal while the
    // last two version digits may be any digits. Without the closing NUL the shape has 9 + 9 + 10
    // + 1 = 29 characters.
    static const char shape[] = "99.99.00 00:00:00 00/00/0000\t";  // 0 stands for any digit
    const std::size_t n = sizeof shape - 1;
    // The first test must come before the subtraction: the sizes are unsigned, so an offset past
    // the end would wrap to a huge remainder and the loop would read out of bounds.
    if (at > text.size() || text.size() - at < n) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[at + i];
        bool ok = shape[i] == '0' ? (c >= '0' && c <= '9') : c == shape[i];
        if (!ok) return 0;
    }
    return n;
}

// Every test starts with an open log at a fresh path of its own.
class Log : public ::testing::Test {
  protected:
    // An earlier test may leave the log closed, and setVynUtilitiesLogPath() then stores the path
    // without opening it. So a closed log is first reopened on a scratch file, and only then moved
    // to a path built from the running test's name.
    void SetUp() override {
        path_ = "/tmp/log-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        if (!g_fLogFile) g_fLogFile = vyn::frame::openLogFile("/tmp/reopen.txt");
        ASSERT_NE(g_fLogFile, nullptr);
        ASSERT_EQ(setVynUtilitiesLogPath(path_.c_str(), static_cast<int>(path_.size())), 1);
        ASSERT_NE(g_fLogFile, nullptr);
    }
    std::string path_;
};

// The arguments run hour, minute, second, day, month, year. Each is zero-padded, the year to four
// digits (999 gives 0999), so the prefix length stays at 29, not counting the NUL.
TEST(LogPrefix, IsVersionTimeDateAndTab) {
    char out[64];
    int n = vyn::frame::formatLogPrefix(out, sizeof out, 9, 5, 4, 3, 7, 2024);
    EXPECT_STREQ(out, "99.99.00 09:05:04 03/07/2024\t");
    EXPECT_EQ(n, 29);
    vyn::frame::formatLogPrefix(out, sizeof out, 14, 5, 9, 31, 12, 999);
    EXPECT_STREQ(out, "99.99.00 14:05:09 31/12/0999\t");
}

TEST(Abi, CTranslationUnitSeesTheSameLayout) { EXPECT_EQ(vyn_abi_check_from_c(), 296 + 284); }

// getline() strips the newline that ends each line, so a missing one after the last message would
// go unnoticed in the loop; the check of the last character covers it.
TEST_F(Log, LineIsPrefixMessageNewline) {
    LogMessage("Create project dir: %s", "OK");
    LogMessage("%d symbLink found", 3);
    std::string text = readFile(path_);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> messages;
    while (std::getline(lines, line)) {
        std::size_t n = prefixAt(line, 0);
        ASSERT_NE(n, 0u) << line;
        messages.push_back(line.substr(n));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Create project dir: OK", "3 symbLink found"}));
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(Log, MovingTheLogStartsAnEmptyFileAndLeavesTheOldOne) {
    LogMessage("first");
    const std::string next = "/tmp/next14.tx";  // 14 characters
    ASSERT_EQ(next.size(), 14u);
    // Content already in the target shows that the move truncates the file rather than appending
    // to it.
    writeFile(next, "stale content\n");
    EXPECT_EQ(setVynUtilitiesLogPath(next.c_str(), 14), 1);
    EXPECT_EQ(readFile(next), "");
    LogMessage("second");
    EXPECT_NE(readFile(path_).find("\tfirst\n"), std::string::npos);
    EXPECT_EQ(readFile(path_).find("second"), std::string::npos);
    EXPECT_NE(readFile(next).find("\tsecond\n"), std::string::npos);
}

TEST_F(Log, PathAndLengthRules) {
    // 5 + 250 characters make 255, the longest path that fits the 256-byte g_fLogPath with its
    // NUL.
    std::string p255 = "/tmp/" + std::string(250, 'a');
    ASSERT_EQ(p255.size(), 255u);
    EXPECT_EQ(setVynUtilitiesLogPath(p255.c_str(), 255), 1);
    EXPECT_EQ(std::string(g_fLogPath), p255);
    EXPECT_EQ(g_fLogPath[255], '\0');

    // The length argument decides, not the string's own length: 300 characters passed with length
    // 255 are accepted and cut to the first 255.
    std::string p300 = "/tmp/" + std::string(295, 'b');
    EXPECT_EQ(setVynUtilitiesLogPath(p300.c_str(), 255), 1);
    EXPECT_EQ(std::string(g_fLogPath), p300.substr(0, 255));

    // A length past a NUL in the path stops the copy at the NUL.
    EXPECT_EQ(setVynUtilitiesLogPath("/tmp/short\0tail", 15), 1);
    EXPECT_STREQ(g_fLogPath, "/tmp/short");

    // Each of these returns 0 and puts the default path back. Length 256 is refused although p255
    // has only 255 characters before its NUL, and 300 is refused rather than cut.
    struct {
        const char *path;
        int length;
    } const restoring[] = {
        {p255.c_str(), 256}, {nullptr, 10}, {"/tmp/x", 0}, {"/tmp/x", -1}, {p300.c_str(), 300}};
    for (const auto &c : restoring) {
        // The filler wipes the path left by the previous case, so the check below passes only if
        // this call wrote the default again. The last byte stays NUL.
        std::memset(g_fLogPath, 'z', sizeof g_fLogPath - 1);
        EXPECT_EQ(setVynUtilitiesLogPath(c.path, c.length), 0) << c.length;
        EXPECT_STREQ(g_fLogPath, "/tmp/VYNUtilities.txt");
        EXPECT_NE(g_fLogFile, nullptr) << "an open log moves to the default file";
    }
}

TEST_F(Log, LengthEndingAtADirectoryStopsLogging) {
    ::mkdir("/tmp/logdir", 0755);
    // The first 11 characters are "/tmp/logdir", a directory. The call still returns 1 because the
    // path was acceptable; the failed open shows only in the null g_fLogFile.
    const char *inside = "/tmp/logdir/file.txt";
    EXPECT_EQ(setVynUtilitiesLogPath(inside, 11), 1);
    EXPECT_STREQ(g_fLogPath, "/tmp/logdir");
    EXPECT_EQ(g_fLogFile, nullptr);
    LogMessage("goes nowhere");
    // A closed log stays closed: a valid path is only stored.
    EXPECT_EQ(setVynUtilitiesLogPath(path_.c_str(), static_cast<int>(path_.size())), 1);
    EXPECT_EQ(g_fLogFile, nullptr);
    EXPECT_EQ(std::string(g_fLogPath), path_);
}

TEST_F(Log, RefusesPlantedLinksAndNonRegularFiles) {
    writeFile("/tmp/victim", "precious\n");
    ::unlink("/tmp/planted");
    ASSERT_EQ(::symlink("/tmp/victim", "/tmp/planted"), 0);
    // Length 12 covers the whole link name. As with the directory, refusal means a result of 1
    // with the log closed, and the link's target must keep its content.
    EXPECT_EQ(setVynUtilitiesLogPath("/tmp/planted", 12), 1);
    EXPECT_EQ(g_fLogFile, nullptr);
    EXPECT_EQ(readFile("/tmp/victim"), "precious\n");

    ::unlink("/tmp/fifo");
    ASSERT_EQ(::mkfifo("/tmp/fifo", 0600), 0);
    EXPECT_EQ(vyn::frame::openLogFile("/tmp/fifo"), nullptr);
    EXPECT_EQ(vyn::frame::openLogFile("/tmp"), nullptr);
    EXPECT_EQ(vyn::frame::openLogFile("/dev/null"), nullptr);

    // A regular file of our own is truncated, as "w+" would.
    writeFile("/tmp/mine", "old\n");
    std::FILE *f = vyn::frame::openLogFile("/tmp/mine");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readFile("/tmp/mine"), "");
    // Close-on-exec keeps the log descriptor from leaking into programs the host starts.
    int flags = ::fcntl(::fileno(f), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    std::fclose(f);
}

// A line torn by another thread would lose its prefix, its numbers or part of its tail, and a lost
// line would lower the final count below 1600.
TEST_F(Log, ConcurrentLinesStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // some lines longer than the line buffer on the stack
            const std::string tail(t % 2 ? 1500 : 10, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) LogMessage("thread %d line %d %s", t, i, tail.c_str());
        });
    for (auto &th : threads) th.join();
    std::istringstream lines(readFile(path_));
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
        const std::size_t n = prefixAt(line, 0);
        ASSERT_NE(n, 0u) << line;
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + n, "thread %d line %d %n", &t, &i, &used), 2) << line;
        EXPECT_EQ(line.substr(n + static_cast<std::size_t>(used)),
                  std::string(t % 2 ? 1500 : 10, static_cast<char>('a' + t)));
        ++whole;
    }
    EXPECT_EQ(whole, 8 * 200);
}

// Both fields are std::string so that a case can hold a NUL byte.
struct EscapeCase {
    std::string in;
    std::string out;
};

// Inputs with a NUL need an explicit length, or the constructor would stop at it. The backslash is
// doubled so that a literal "\n" in the text can be told from an escaped newline.
const EscapeCase kEscapeCases[] = {
    {"plain T1", "plain T1"},
    {"\r\nT2\r\nOK\r\n", "\\r\\nT2\\r\\nOK\\r\\n"},
    {"tab\there", "tab\\there"},
    {std::string("\x01\x1b\x1f\x7f", 4), "\\x01\\x1B\\x1F\\x7F"},
    {std::string("nul\0inside", 10), "nul\\x00inside"},
    {"back\\slash", "back\\\\slash"},
    {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // 0x80 and up unchanged
    {"", ""},
};

TEST(LogText, EscapesControlBytesAndBackslashOnly) {
    // Comparing through c_str() also catches a NUL left unescaped, since the result would then end
    // early.
    for (const auto &c : kEscapeCases) EXPECT_EQ(vyn::frame::LogText(c.in).c_str(), c.out) << c.in;
    EXPECT_STREQ(vyn::frame::LogText(static_cast<const char *>(nullptr)).c_str(), "(null)");
    EXPECT_STREQ(vyn::frame::LogText("stops\0here").c_str(), "stops");
    // longer than the object's own buffer once escaped
    const std::string many(300, '\n');
    std::string expected;
    // Each newline becomes two characters, so 300 bytes grow to 600.
    for (int i = 0; i < 300; ++i) expected += "\\n";
    EXPECT_EQ(vyn::frame::LogText(many).c_str(), expected);
}

TEST_F(Log, OutsideTextCannotSplitOrForgeALine) {
    // The reply embeds a complete, valid line prefix after a newline; written raw, it would read
    // as a separate log entry.
    const std::string reply = "\r\nT1\n99.99.00 00:00:00 01/01/2000\tforged\r\nOK\r\n";
    LogMessage("INFO: (getCompanionName %s): receive:%d/%s", "/dev/ttyS1",
               static_cast<int>(reply.size()), vyn::frame::LogText(reply).c_str());
    // The rest of the file is compared as a whole, so an extra line would fail the test too. The
    // logged length is that of the raw reply, 46, not of the longer escaped text.
    const std::string text = readFile(path_);
    ASSERT_EQ(prefixAt(text, 0), 29u);
    EXPECT_EQ(text.substr(29),
              "INFO: (getCompanionName /dev/ttyS1): receive:" + std::to_string(reply.size()) +
                  "/\\r\\nT1\\n99.99.00 00:00:00 01/01/2000\\tforged\\r\\nOK\\r\\n\n");
}

}  // namespace

// The RS232 search end to end. Every test defines all 32 ports /dev/ttyS0..31
// in its testbed, so no query can reach a real port; a port without a
// simulated terminal is a PTY nobody answers on.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "local_support.h"
#include "port_holder.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

using namespace vyn::test;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

namespace {

constexpr unsigned kRecord = sizeof(SerialDevice_t);

class Rs232Search : public ::testing::Test {
  protected:
    void SetUp() override {
        tb_.addRs232Ports();
        freshLog();
        removeActivated();
    }

    // Plays a terminal on every port: named ones answer, the others stay
    // silent but record what they receive. The answers go out inside the
    // search's write of the request, so each is due well within the query's
    // reply window even while 32 queries and a busy machine compete.
    void terminals(const std::map<int, std::string> &names) {
        terminals_.clear();
        vyn::test::TerminalOptions inWrite;
        inWrite.answerInWrite = true;
        for (int port = 0; port < 32; ++port) {
            std::vector<TerminalStep> script;
            auto named = names.find(port);
            if (named != names.end())
                script.push_back(
                    TerminalStep::answer("ATI\r", "\r\n" + named->second + "\r\nOK\r\n"));
            terminals_.push_back(std::make_unique<PtyTerminal>(
                tb_.masterFd("ttyS" + std::to_string(port)), script, inWrite));
        }
    }

    int search(SerialDevice_t *devices, unsigned size) {
        size_ = size;
        count_ = -1;
        return getRS232Devices(devices, &size_, &count_);
    }

    Testbed tb_;  // outlives the terminals, which borrow its masters
    std::vector<std::unique_ptr<PtyTerminal>> terminals_;
    unsigned size_ = 0;
    int count_ = -1;
    SerialDevice_t out_[32]{};
};

void expectRecord(const SerialDevice_t &r, const std::string &port, const std::string &name,
                  int activated = 0) {
    EXPECT_EQ(std::string(r.Port), port);
    EXPECT_EQ(std::string(r.Name), name);
    EXPECT_STREQ(r.Alias, "");
    EXPECT_EQ(r.Activated, activated) << name;
}

TEST_F(Rs232Search, TerminalsOnThreeAndTwelveInPortOrder) {
    terminals({{12, "T12"}, {3, "T3"}});
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(size_, sizeof out_);
    expectRecord(out_[0], "/dev/ttyS3", "T3");
    expectRecord(out_[1], "/dev/ttyS12", "T12");
    for (auto &t : terminals_) EXPECT_EQ(t->received(), "ATI\r");  // every port was asked
}

TEST_F(Rs232Search, LastPortIsProbed) {
    terminals({{31, "T31"}});
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 1);
    expectRecord(out_[0], "/dev/ttyS31", "T31");
}

TEST_F(Rs232Search, NothingAnywhere) {
    terminals({});
    ASSERT_EQ(search(nullptr, 1000), 2);
    EXPECT_EQ(size_, 0u);
    EXPECT_EQ(count_, 0);

    terminals({});
    std::memset(out_, 0x5A, sizeof out_);
    ASSERT_EQ(search(out_, sizeof out_), 1);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(size_, sizeof out_);
    EXPECT_EQ(static_cast<unsigned char>(out_[0].Port[0]), 0x5A);
}

TEST_F(Rs232Search, NullSizeOrCountIsRefusedBeforeAnyPort) {
    terminals({{3, "T3"}});
    int count = -1;
    unsigned size = sizeof out_;
    EXPECT_EQ(getRS232Devices(out_, nullptr, &count), 0);
    EXPECT_EQ(getRS232Devices(out_, &size, nullptr), 0);
    EXPECT_EQ(count, -1);
    for (auto &t : terminals_) EXPECT_EQ(t->received(), "");
}

TEST_F(Rs232Search, SizeZeroReportsOneRecord) {
    terminals({{5, "T5"}});
    std::memset(out_, 0x5A, sizeof out_);
    ASSERT_EQ(search(out_, 0), 2);
    EXPECT_EQ(size_, kRecord);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(static_cast<unsigned char>(out_[0].Port[0]), 0x5A);
}

TEST_F(Rs232Search, ActivatedMarkOnlyOnItsRecord) {
    terminals({{3, "T3"}, {12, "T12"}, {20, "T12"}});
    writeActivated("Interface=/dev/ttyS12;Name=T12;Type=2;\n");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 3);
    expectRecord(out_[0], "/dev/ttyS3", "T3", 0);
    expectRecord(out_[1], "/dev/ttyS12", "T12", 1);
    expectRecord(out_[2], "/dev/ttyS20", "T12", 0);
}

// All 32 ports answering fill the working array exactly.
TEST_F(Rs232Search, AllPortsAnswering) {
    std::map<int, std::string> names;
    for (int port = 0; port < 32; ++port) names[port] = "T" + std::to_string(port);
    terminals(names);
    std::vector<SerialDevice_t> exact(32);
    ASSERT_EQ(search(exact.data(), 32 * kRecord), 1);
    ASSERT_EQ(count_, 32);
    for (int port = 0; port < 32; ++port)
        expectRecord(exact[static_cast<std::size_t>(port)], "/dev/ttyS" + std::to_string(port),
                     "T" + std::to_string(port));
}

TEST_F(Rs232Search, LongNameIsCutAt247) {
    const std::string longName(250, 'N');
    terminals({{7, longName}});
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(std::string(out_[0].Name), longName.substr(0, 247));
}

// A port another program holds next to a free one: the held terminal (which
// would answer) receives no byte and the free one is found; a lock file that
// names an ended process, or this one, holds nothing.
class Rs232HeldPort : public Rs232Search, public ::testing::WithParamInterface<PortState> {};

TEST_P(Rs232HeldPort, GetsNoByte) {
    terminals({{1, "T1"}, {2, "T2"}});
    const vyn::test::PortHeld held = vyn::test::holdPort(GetParam(), "ttyS1");
    ASSERT_EQ(search(out_, sizeof out_), 1);
    const std::vector<std::string> m = logMessages();
    if (held.what.empty()) {
        ASSERT_EQ(count_, 2);
        expectRecord(out_[0], "/dev/ttyS1", "T1");
        expectRecord(out_[1], "/dev/ttyS2", "T2");
        EXPECT_EQ(terminals_[1]->received(), "ATI\r");
    } else {
        ASSERT_EQ(count_, 1);
        expectRecord(out_[0], "/dev/ttyS2", "T2");
        EXPECT_EQ(terminals_[1]->received(), "");
        EXPECT_EQ(
            countMessage(m, "ERROR: (getCompanionName /dev/ttyS1): port held by " + held.what), 1);
    }
    EXPECT_EQ(terminals_[2]->received(), "ATI\r");
    for (const std::string &line : m) {
        if (line.find("port held") != std::string::npos) {
            EXPECT_NE(line.find("/dev/ttyS1)"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, Rs232HeldPort,
                         ::testing::Values(PortState::LockFile, PortState::BinaryLockFile,
                                           PortState::Flock, PortState::Exclusive,
                                           PortState::StaleLockFile, PortState::OwnLockFile),
                         [](const auto &info) { return vyn::test::toString(info.param); });

// 32 terminals answering at once with replies full of control bytes, one of
// them shaped like a log line of the library's own: read back raw, the log
// holds only whole lines in the log's form, without a raw control byte, and
// nothing a terminal sent starts a line.
TEST_F(Rs232Search, NoisyRepliesOnEveryPortLeaveOnlyWholeEscapedLines) {
    terminals_.clear();
    vyn::test::TerminalOptions inWrite;  // as in terminals()
    inWrite.answerInWrite = true;
    for (int port = 0; port < 32; ++port) {
        const std::string reply =
            "\r\nN" + std::to_string(port) +
            "\x01\x1b[2J\\\x7f\n99.99.00 00:00:00 01/01/2000\tforged\r\nOK\r\n";
        terminals_.push_back(std::make_unique<PtyTerminal>(
            tb_.masterFd("ttyS" + std::to_string(port)),
            std::vector<TerminalStep>{TerminalStep::answer("ATI\r", reply)}, inWrite));
    }
    ASSERT_EQ(search(out_, sizeof out_), 1);
    ASSERT_EQ(count_, 32);

    std::ifstream in(g_fLogPath, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    const std::string text = raw.str();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    // "99.99.00 hh:mm:ss dd/mm/yyyy", a tab, then no control byte at all
    const auto inLogForm = [](const std::string &l) {
        static const char shape[] = "99.99.00 00:00:00 00/00/0000\t";  // 0: any digit
        const std::size_t n = sizeof shape - 1;
        if (l.size() < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (shape[i] == '0' ? !(l[i] >= '0' && l[i] <= '9') : l[i] != shape[i]) return false;
        for (std::size_t i = n; i < l.size(); ++i)
            if (static_cast<unsigned char>(l[i]) < 0x20 || l[i] == 0x7f) return false;
        return true;
    };
    std::istringstream lines(text);
    std::string line;
    int named = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(inLogForm(line)) << line;
        EXPECT_EQ(line.find("\tforged"), std::string::npos) << line;
        const std::string message = line.substr(line.find('\t') + 1);
        for (int port = 0; port < 32; ++port)
            if (message == "getCompanionName /dev/ttyS" + std::to_string(port) + ": Name=(N" +
                               std::to_string(port) +
                               "\\x01\\x1B[2J\\\\\\x7F99.99.00 00:00:00 01/01/2000\\tforged)")
                ++named;
    }
    EXPECT_EQ(named, 32);
}

}  // namespace

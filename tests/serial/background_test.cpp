// Background name queries: handles, threads, and many queries at once.
#include "serial/background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "testkit/pty_terminal.h"

namespace {

using namespace std::chrono_literals;
using vyn::serial::CompNameHandler_t;
using vyn::serial::releaseGetCompanionName;
using vyn::serial::startGetCompanionName;
using vyn::serial::stopGetCompanionName;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;

std::string replyFor(int i) { return "\r\nT" + std::to_string(i) + "\r\nOK\r\n"; }

// Each query runs on a thread of its own from its start: all 32 requests
// reach their terminals while none of the queries has been stopped yet, and
// every query then gives its own terminal's name. How long they take together
// against one alone is a speed figure, measured by BM_BackgroundQueries.
TEST(BackgroundQueries, ManyAtOnceAllRunBeforeAnyIsStopped) {
    constexpr int kPorts = 32;
    std::vector<std::unique_ptr<PtyTerminal>> terminals;
    // Each answer goes out inside its query's write of the request, so it is
    // due well within the query's reply window on a busy machine too.
    vyn::test::TerminalOptions inWrite;
    inWrite.answerInWrite = true;
    for (int i = 0; i < kPorts; ++i)
        terminals.push_back(std::make_unique<PtyTerminal>(
            OwnedPty{}, std::vector{TerminalStep::answer("ATI\r", replyFor(i))}, inWrite));

    std::vector<CompNameHandler_t *> handles(kPorts, nullptr);
    for (int i = 0; i < kPorts; ++i) startGetCompanionName(&handles[i], terminals[i]->slavePath());
    for (int i = 0; i < kPorts; ++i) {
        ASSERT_NE(handles[i], nullptr);
        EXPECT_TRUE(terminals[i]->waitReceived(4, 30s)) << i;
        EXPECT_EQ(terminals[i]->received().substr(0, 4), "ATI\r") << i;
    }
    for (int i = 0; i < kPorts; ++i) {
        std::string name;
        EXPECT_EQ(stopGetCompanionName(handles[i], name), 1) << i;
        EXPECT_EQ(name, "T" + std::to_string(i));
        EXPECT_STREQ(handles[i]->devicePath, terminals[i]->slavePath().c_str());
    }
    for (auto &h : handles) releaseGetCompanionName(&h);
}

TEST(BackgroundQueries, PathCopySurvivesTheCallersString) {
    PtyTerminal t(OwnedPty{}, {TerminalStep::answer("ATI\r", replyFor(7), 20ms)});
    CompNameHandler_t *h = nullptr;
    {
        auto path = std::make_unique<std::string>(t.slavePath());
        startGetCompanionName(&h, *path);
        path->assign(path->size(), 'x');
    }
    ASSERT_NE(h, nullptr);
    std::string name;
    EXPECT_EQ(stopGetCompanionName(h, name), 1);
    EXPECT_EQ(name, "T7");
    EXPECT_STREQ(h->devicePath, t.slavePath().c_str());
    releaseGetCompanionName(&h);
}

TEST(BackgroundQueries, UnopenablePathGives9AndAnEmptyName) {
    CompNameHandler_t *h = nullptr;
    startGetCompanionName(&h, "/tmp/no-such-tty");
    ASSERT_NE(h, nullptr);
    std::string name = "old";
    EXPECT_EQ(stopGetCompanionName(h, name), 9);
    EXPECT_EQ(name, "");
    EXPECT_EQ(h->status, 9);
    releaseGetCompanionName(&h);
    EXPECT_EQ(h, nullptr);
}

TEST(BackgroundQueries, NullHandleGives12AndLeavesTheText) {
    std::string name = "kept";
    EXPECT_EQ(stopGetCompanionName(nullptr, name), 12);
    EXPECT_EQ(name, "kept");
}

TEST(BackgroundQueries, ReleaseIsIdempotent) {
    CompNameHandler_t *h = nullptr;
    startGetCompanionName(&h, "/tmp/no-such-tty");
    ASSERT_NE(h, nullptr);
    std::string name;
    stopGetCompanionName(h, name);
    releaseGetCompanionName(&h);
    EXPECT_EQ(h, nullptr);
    releaseGetCompanionName(&h);
    releaseGetCompanionName(nullptr);
    EXPECT_EQ(h, nullptr);
}

}  // namespace

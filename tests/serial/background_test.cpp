// Background name queries: handles, threads, and the overlap of many queries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pty_terminal.h"
#include "serial/companion.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vyn::serial::CompNameHandler_t;
using vyn::serial::releaseGetCompanionName;
using vyn::serial::startGetCompanionName;
using vyn::serial::stopGetCompanionName;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;

std::string replyFor(int i) { return "\r\nT" + std::to_string(i) + "\r\nOK\r\n"; }

TEST(BackgroundQueries, ManyAtOnceTakeAboutAsLongAsOne) {
    constexpr int kPorts = 32;
    // All terminals play from the start, so that the yardsticks below are
    // taken with the same threads competing for the processors.
    std::vector<std::unique_ptr<PtyTerminal>> terminals;
    for (int i = 0; i <= kPorts; ++i)
        terminals.push_back(std::make_unique<PtyTerminal>(
            OwnedPty{}, std::vector{TerminalStep::answer("ATI\r", replyFor(i), 50ms)}));

    // One query alone, against the same kind of terminal.
    Clock::duration one;
    {
        CompNameHandler_t *h = nullptr;
        auto start = Clock::now();
        startGetCompanionName(&h, terminals[kPorts]->slavePath());
        ASSERT_NE(h, nullptr);
        std::string name;
        EXPECT_EQ(stopGetCompanionName(h, name), 1);
        one = Clock::now() - start;
        EXPECT_EQ(name, "T" + std::to_string(kPorts));
        releaseGetCompanionName(&h);
    }

    // What 32 threads cost by themselves (queries that fail at once): large
    // under ThreadSanitizer, next to nothing otherwise.
    Clock::duration threads;
    {
        std::vector<CompNameHandler_t *> handles(kPorts, nullptr);
        auto start = Clock::now();
        for (auto &h : handles) startGetCompanionName(&h, "/tmp/no-such-tty");
        std::string name;
        for (auto &h : handles) EXPECT_EQ(stopGetCompanionName(h, name), 9);
        threads = Clock::now() - start;
        for (auto &h : handles) releaseGetCompanionName(&h);
    }

    std::vector<CompNameHandler_t *> handles(kPorts, nullptr);
    auto start = Clock::now();
    for (int i = 0; i < kPorts; ++i) startGetCompanionName(&handles[i], terminals[i]->slavePath());
    for (int i = 0; i < kPorts; ++i) {
        ASSERT_NE(handles[i], nullptr);
        std::string name;
        EXPECT_EQ(stopGetCompanionName(handles[i], name), 1) << i;
        EXPECT_EQ(name, "T" + std::to_string(i));
        EXPECT_STREQ(handles[i]->devicePath, terminals[i]->slavePath().c_str());
    }
    auto all = Clock::now() - start;
    for (auto &h : handles) releaseGetCompanionName(&h);
    // One after the other this would be 32 times one query (over 1.6 s).
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_LT(all, 2 * (one + threads))
        << "one query " << duration_cast<milliseconds>(one).count() << " ms, 32 threads "
        << duration_cast<milliseconds>(threads).count() << " ms, 32 queries at once "
        << duration_cast<milliseconds>(all).count() << " ms";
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

TEST(BackgroundQueries, ReleaseFreesAttachedTextsAndIsIdempotent) {
    CompNameHandler_t *h = nullptr;
    startGetCompanionName(&h, "/tmp/no-such-tty");
    ASSERT_NE(h, nullptr);
    h->productId = strdup("0c1d");  // handed over to the handle
    h->vendorId = strdup("04ab");
    std::string name;
    stopGetCompanionName(h, name);
    releaseGetCompanionName(&h);
    EXPECT_EQ(h, nullptr);
    releaseGetCompanionName(&h);
    releaseGetCompanionName(nullptr);
    EXPECT_EQ(h, nullptr);
}

}  // namespace

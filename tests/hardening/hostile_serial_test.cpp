// Serial devices that misbehave: 10 KB of noise, a stream that never stops, a
// reply that trickles in, a device that vanishes in the middle of the query.
// Each query still ends within its time-outs (3 x 10 ms to send, 4 x 50 ms to
// read; the bound asserted is generous for loaded machines) with the code the
// query documents, and the name never exceeds the 255 bytes a reply can hold.
// The same storm on all 32 RS232 ports at once: the search ends in the time of
// one query and every record holds a NUL-terminated name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VynUtilities.h"
#include "serial/companion.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

// 3 x 10 ms + 4 x 50 ms of waiting, plus room for a loaded machine.
constexpr auto kQueryBound = 3000ms;

std::string noise(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

struct Hostile {
    const char *label;
    std::vector<TerminalStep> steps;
    // Acceptable outcomes: codes, and when 1, the name must be a prefix of
    // this text (without CR/LF) of at least minName characters.
    std::vector<int> codes;
    std::string namePrefixOf;
    std::size_t minName;
    bool anywhere = false;  // the name may come from anywhere in that text
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.label; }

// The devices are PTYs of the test's own (never a node under /dev), so only
// the RS232 storm needs a testbed.
class HostileDevice : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileDevice, QueryEndsInTimeWithItsCode) {
    const Hostile &h = GetParam();
    PtyTerminal terminal(OwnedPty{}, h.steps);
    std::string name = "unchanged";
    const auto start = Clock::now();
    const int code = vyn::serial::getCompanionName(terminal.slavePath().c_str(), name);
    const auto took = Clock::now() - start;
    terminal.stop();
    EXPECT_LT(took, kQueryBound);
    EXPECT_NE(std::find(h.codes.begin(), h.codes.end(), code), h.codes.end()) << "code " << code;
    if (code == 1) {
        EXPECT_LE(name.size(), 255u);
        EXPECT_GE(name.size(), h.minName);
        if (h.anywhere) {
            EXPECT_NE(h.namePrefixOf.find(name), std::string::npos) << name;
        } else {
            EXPECT_EQ(h.namePrefixOf.compare(0, name.size(), name), 0) << name;
        }
    } else {
        EXPECT_EQ(name, "unchanged");
    }
}

const std::string kNoise = noise(10 * 1024);

INSTANTIATE_TEST_SUITE_P(
    Devices, HostileDevice,
    ::testing::Values(
        // The buffer takes 255 bytes; the rest is never read. No "OK": the
        // whole text is the name.
        // (What arrived before the request is flushed; the line buffer holds
        // less than 10 KB, so the rest may or may not come after the flush.)
        Hostile{"noise_before_the_request", {TerminalStep::send(kNoise)}, {1, 4}, kNoise, 1, true},
        Hostile{"noise_as_the_reply", {TerminalStep::answer("ATI\r", kNoise)}, {1}, kNoise, 255},
        // Noise with line ends and an "OK" far beyond the 255 bytes.
        Hostile{"ok_beyond_the_buffer",
                {TerminalStep::answer("ATI\r", noise(300) + "\r\nOK\r\n")},
                {1},
                noise(300),
                255},
        // One byte every 30 ms: a few bytes arrive before the passes run out.
        Hostile{"slow_reply",
                {TerminalStep{"ATI\r", 0ms, "SLOWNAME\r\nOK\r\n", 30ms, false}},
                {1},
                "SLOWNAME",
                1},
        // Answers after the query has stopped waiting.
        Hostile{
            "too_late", {TerminalStep::answer("ATI\r", "\r\nLATE\r\nOK\r\n", 400ms)}, {4}, "", 0},
        // Half a name, then the device is gone: what came is the name.
        // (A hang-up discards what is unread: give the query a pass to read first.)
        Hostile{"vanishes_after_half_a_name",
                {TerminalStep::answer("ATI\r", "\r\nHALF"), TerminalStep{"", 60ms, "", 0ms, true}},
                {1},
                "HALF",
                4},
        // Gone before a byte came back: the read fails (3); a hang-up seen
        // as end of file counts as nothing received (4).
        Hostile{"vanishes_before_replying", {TerminalStep::closeAfter("ATI\r")}, {3, 4}, "", 0}),
    [](const ::testing::TestParamInfo<Hostile> &info) { return std::string(info.param.label); });

// A device that never stops sending: the query does not wait for it to end.
TEST_F(HostileDevice, EndlessStreamEndsInTime) {
    OwnedPty pty;
    const std::string slave = pty.slavePath();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string chunk = noise(64);
        while (!stop.load()) {
            if (::write(pty.master(), chunk.data(), chunk.size()) < 0)
                std::this_thread::sleep_for(1ms);
            char sink[256];
            (void)!::read(pty.master(), sink,
                          sizeof sink);  // keep the request from filling the line
        }
    });
    // The master is non-blocking for the reader side above.
    std::string name;
    const auto start = Clock::now();
    const int code = vyn::serial::getCompanionName(slave.c_str(), name);
    const auto took = Clock::now() - start;
    stop = true;
    flood.join();
    EXPECT_LT(took, kQueryBound);
    EXPECT_EQ(code, 1);
    EXPECT_LE(name.size(), 255u);
}

// All 32 RS232 ports sending 10 KB of noise at once.
TEST_F(HostileDevice, Rs232SearchOverThirtyTwoNoisyPortsEndsInTime) {
    Testbed tb_;
    tb_.addRs232Ports();
    std::vector<std::unique_ptr<PtyTerminal>> terminals;
    // Answered inside the search's write of each request: the noise is there
    // before the query waits, whatever else keeps the machine busy.
    vyn::test::TerminalOptions inWrite;
    inWrite.answerInWrite = true;
    for (int port = 0; port < 32; ++port) {
        terminals.push_back(std::make_unique<PtyTerminal>(
            tb_.masterFd("ttyS" + std::to_string(port)),
            std::vector<TerminalStep>{
                TerminalStep::answer("ATI\r", port % 2 ? kNoise : "\r\n" + noise(250) + "OK")},
            inWrite));
    }
    SerialDevice_t out[32];
    std::memset(out, 0x5a, sizeof out);
    unsigned size = sizeof out;
    int count = -1;
    const auto start = Clock::now();
    EXPECT_EQ(getRS232Devices(out, &size, &count), VYN_OK);
    EXPECT_LT(Clock::now() - start, kQueryBound);
    EXPECT_EQ(count, 32);
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(std::memchr(out[i].Name, 0, sizeof out[i].Name), nullptr) << i;
        EXPECT_EQ(out[i].Alias[0], '\0');
        EXPECT_GT(std::strlen(out[i].Name), 0u);
    }
}

}  // namespace

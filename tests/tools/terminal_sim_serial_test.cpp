// vyn-terminal-sim serial: the bytes it answers on its PTY, and what the
// library and vyn-discover make of each of its faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testkit/child_process.h"
#include "testkit/testbed.h"

using namespace vyn::test;

namespace {

struct SimCase {
    std::vector<std::string> options;
    std::string reply;      // what "ATI\r" brings back
    int activateExit;       // vyn-discover activate usb pts/N
    std::string activated;  // vyn-discover activated afterwards ("" : unchanged)
};

class TerminalSimSerial : public ::testing::TestWithParam<SimCase> {
  protected:
    vyn::test::Testbed tb_;  // nothing of this machine's own ports is reachable
};

// Sends "ATI\r" and reads until as many bytes as expected have come (at most
// ten seconds: a busy machine may run the simulator late), or for 600 ms when
// nothing is expected.
std::string ask(const std::string &path, std::size_t expected) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    (void)!write(fd, "ATI\r", 4);
    std::string got;
    auto until = std::chrono::steady_clock::now() +
                 (expected > 0 ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(600));
    while (std::chrono::steady_clock::now() < until && (expected == 0 || got.size() < expected)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return got;
}

TEST_P(TerminalSimSerial, AnswersAsConfigured) {
    const SimCase &c = GetParam();
    std::vector<std::string> argv{VYN_TERMINAL_SIM_PATH, "serial", "--name", "T9"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Child sim(argv);
    std::string path, ready;
    ASSERT_TRUE(sim.readLine(path, std::chrono::seconds(10))) << sim.err();
    ASSERT_TRUE(sim.readLine(ready, std::chrono::seconds(10)));
    EXPECT_EQ(ready, "ready");
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    EXPECT_EQ(ask(path, c.reply.size()), c.reply);

    RunResult a = runCapture({VYN_DISCOVER_PATH, "activate", "usb", path});
    EXPECT_EQ(a.exitCode, c.activateExit) << a.err;
    RunResult s = runCapture({VYN_DISCOVER_PATH, "activated"});
    if (c.activated.empty())
        EXPECT_EQ(s.exitCode, 5) << s.out;
    else
        EXPECT_EQ(s.out, c.activated + " (usb)\n");

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(std::chrono::seconds(10)), 0);
    // each case starts without an activated terminal (the home of the user
    // database is the sandbox's private one; $HOME may be the real one)
    const passwd *pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    (void)!system(("rm -rf '" + std::string(pw->pw_dir) + "/.QuenduroMarquetile'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TerminalSimSerial,
    ::testing::Values(
        SimCase{{}, "\r\nT9\r\nOK\r\n", 0, "T9"},
        SimCase{{"--fault", "no-ok"}, "\r\nT9\r\n", 0, "T9"},
        SimCase{{"--fault", "only-ok"}, "\r\nOK\r\n", 3, ""},
        SimCase{{"--fault", "split"}, "\r\nT9\r\nOK\r\n", 0, "T9"},
        SimCase{
            {"--fault", "garbage"}, std::string("\x01\x02\xfe\xff", 4), 0, "\\x01\\x02\\xfe\\xff"},
        SimCase{{"--fault", "nul"}, std::string("\r\nT9\0junk\r\nOK\r\n", 15), 0, "T9"},
        SimCase{{"--silent"}, "", 3, ""},
        SimCase{{"--delay-ms", "80"}, "\r\nT9\r\nOK\r\n", 0, "T9"},
        // far later than the library waits (4 x 50 ms), even on a busy machine
        SimCase{{"--delay-ms", "1500"}, "\r\nT9\r\nOK\r\n", 3, ""}));

TEST(TerminalSimSerialArgs, RefusesBadOptions) {
    for (std::vector<std::string> bad : {std::vector<std::string>{},
                                         {"--name"},
                                         {"--name", "T", "--fault", "bogus"},
                                         {"--name", "T", "--delay-ms", "-1"},
                                         {"--name", "T", "--what"}}) {
        std::vector<std::string> argv{VYN_TERMINAL_SIM_PATH, "serial"};
        argv.insert(argv.end(), bad.begin(), bad.end());
        RunResult r = runCapture(argv, std::chrono::seconds(10));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
}

TEST(TerminalSimSerialArgs, EndsAfterTheRequestsGiven) {
    vyn::test::Testbed tb;
    Child sim({VYN_TERMINAL_SIM_PATH, "serial", "--name", "T9", "--requests", "1"});
    std::string path, ready;
    ASSERT_TRUE(sim.readLine(path, std::chrono::seconds(10)));
    ASSERT_TRUE(sim.readLine(ready, std::chrono::seconds(10)));
    EXPECT_EQ(ask(path, 10), "\r\nT9\r\nOK\r\n");
    EXPECT_EQ(sim.wait(std::chrono::seconds(10)), 0);
}

}  // namespace

// The PTY side of a simulated serial terminal: the pieces every serial
// simulator here is made of (vyn-terminal-sim's own PTY, the terminals the
// testbed and the demo play on umockdev's masters, the test suite's script
// player).
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <string>

namespace vyn::test {

// A PTY pair of our own. False (with a reason) when none can be had; the
// master is then closed.
bool openPty(int *master, std::string *slavePath, std::string *error);

// A descriptor of the slave side, got from the master (TIOCGPTPEER) rather
// than by path: held open, it keeps the master from seeing the "no slave
// open" hang-up between two opens of the host, and opens nothing by path
// (umockdev's preload tracks only a few of those). -1 when it cannot.
int openPeer(int master);

void setNonBlocking(int fd);
// Raw bytes, as a terminal sends them, also to a host that sets nothing;
// speed 0 keeps the line's speed.
void makeRaw(int fd, speed_t speed);

// One write() to the host, stamped by the terminal when it returned: when the
// host reads the bytes depends on how busy the machine is, when they were sent
// does not.
struct StampedWrite {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
};

// Writes bytes to fd, one byte at a time byteGap apart when byteGap > 0.
// wait(d) is called between the bytes of a slow line and after a write that
// could not go through yet (d = 1 ms); it returns false to give up. onWrite
// (may be empty) sees every write that went through. False when a write
// failed or wait gave up.
bool writeStamped(int fd, const std::string &bytes, std::chrono::milliseconds byteGap,
                  const std::function<bool(std::chrono::milliseconds)> &wait,
                  const std::function<void(StampedWrite)> &onWrite = {});

}  // namespace vyn::test

/*
 * Plays a serial terminal on a pseudo-terminal pair. The simulator opens both ends, then waits on
 * the master and a stop descriptor, gathers incoming bytes in pending_, and for each complete
 * "ATI\r" sends the reply that the configured fault selects. Opening must succeed before serving,
 * because the loop reads and writes the master descriptor.
 */
#include "serial_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace termsim {

// On an unknown word, out keeps its old value. No word selects None; that is had by leaving the
// option out.
bool parseSerialFault(const std::string &text, SerialFault *out) {
    static const struct {
        const char *name;
        SerialFault fault;
    } kFaults[] = {{"no-ok", SerialFault::NoOk},
                   {"only-ok", SerialFault::OnlyOk},
                   {"split", SerialFault::Split},
                   {"garbage", SerialFault::Garbage},
                   {"nul", SerialFault::Nul}};
    for (const auto &f : kFaults) {
        if (text == f.name) {
            *out = f.fault;
            return true;
        }
    }
    return false;
}

std::string serialReply(const SerialSimOptions &o) {
    switch (o.fault) {
        case SerialFault::None:
            return "\r\n" + o.name + "\r\nOK\r\n";
        case SerialFault::NoOk:
            return "\r\n" + o.name + "\r\n";
        case SerialFault::OnlyOk:
            return "\r\nOK\r\n";
        case SerialFault::Split:
            return "\r\n" + o.name;
        case SerialFault::Garbage:
            return std::string("\x01\x02\xfe\xff", 4);
        case SerialFault::Nul:
            // The explicit length 5 keeps the leading NUL; built from the bare literal, the string
            // would be empty. With the name T1 the host gets "T1", a NUL, "junk", then the OK
            // line.
            return "\r\n" + o.name + std::string("\0junk", 5) + "\r\nOK\r\n";
    }
    return {};
}

// A descriptor is -1 until opened, so this also cleans up after an open that failed halfway.
SerialSimulator::~SerialSimulator() {
    if (peer_ >= 0) close(peer_);
    if (master_ >= 0) close(master_);
}

bool SerialSimulator::open(std::string *error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot open a PTY: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *error = "cannot name the PTY";
        return false;
    }
    path_ = name;
    // With no slave open, the master reports a hang-up at once, and serve's poll would spin after
    // each host closed the port. Holding this end prevents that.
    peer_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer_ < 0) {
        *error = path_ + ": " + std::strerror(errno);
        return false;
    }
    // Bytes pass as a terminal sends them, also to a host that sets nothing.
    termios t{};
    if (tcgetattr(peer_, &t) == 0) {
        // Raw mode also turns echo off; otherwise the replies written to the master would come
        // back as input.
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(peer_, TCSANOW, &t);
    }
    int fl = fcntl(master_, F_GETFL);
    if (fl >= 0) fcntl(master_, F_SETFL, fl | O_NONBLOCK);
    return true;
}

namespace {

// Continues after partial writes and pauses 1 ms when the buffer is full. The limit of 1000 tries
// keeps a host that never reads from blocking the simulator forever; the rest of the bytes is then
// dropped.
void writeAll(int fd, const std::string &bytes) {
    std::size_t off = 0;
    for (int tries = 0; off < bytes.size() && tries < 1000; ++tries) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0)
            off += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// Sleeps in serve's own thread, so later requests and the stop descriptor wait until the reply is
// out.
void SerialSimulator::answer() {
    if (options_.silent) return;
    if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
    writeAll(master_, serialReply(options_));
    if (options_.fault == SerialFault::Split) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        writeAll(master_, "\r\nOK\r\n");
    }
}

void SerialSimulator::serve(int stopFd, std::size_t requests) {
    for (;;) {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {master_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        // After EINTR, revents are still the zeros set above, so the loop simply polls again.
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        char buf[256];
        ssize_t got = read(master_, buf, sizeof buf);
        if (got <= 0) continue;
        pending_.append(buf, static_cast<std::size_t>(got));
        std::size_t at;
        // Reads need not match requests: "AT" followed by "I\rATI\r" gives two answers. Bytes
        // ahead of a match are erased with it.
        while ((at = pending_.find("ATI\r")) != std::string::npos) {
            pending_.erase(0, at + 4);
            answer();
            // a silent terminal counts what it ignored, so --requests still ends it
            if (requests > 0 && ++answered_ >= requests) {
                // closing the master now would discard the reply unread: a
                // hang-up flushes the slave's input, so give the host its
                // reading time first
                pollfd stop{stopFd, POLLIN, 0};
                poll(&stop, 1, 500);
                return;
            }
            // With no limit, the condition above stops before its increment, so the count is kept
            // here.
            if (requests == 0) ++answered_;
        }
        // keep only what could still begin a request
        if (pending_.size() > 3) pending_.erase(0, pending_.size() - 3);
    }
}

}  // namespace termsim

/*
 * Plays modems on pseudo-terminal masters: one thread polls the masters, gathers the bytes of each
 * port and answers each complete "ATI\r" found in them. The constructor prepares the ports before
 * it starts the thread, which then works on them without a lock; only the answer counter is
 * atomic. The destructor wakes the thread through a pipe and joins it before it closes the slave
 * peers.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim_terminals.h"

#ifndef TIOCGPTPEER
#define TIOCGPTPEER _IO('T', 0x41)
#endif

namespace vyn::demo {

namespace {

void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void makeStopPipe(int (&p)[2]) {
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

// A full pty buffer gives EAGAIN, so this sleeps 1 ms and tries again. The limit of 100 writes
// keeps a host that never reads from blocking the thread, and with it the stop.
void writeAll(int fd, const std::string &bytes) {
    std::size_t off = 0;
    for (int tries = 0; off < bytes.size() && tries < 100; ++tries) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0)
            off += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            usleep(1000);
    }
}

}  // namespace

SerialTerminals::SerialTerminals(std::vector<SerialTerminalSetup> setups) {
    makeStopPipe(stop_);
    for (auto &s : setups) {
        Port p;
        p.setup = std::move(s);
        // Opens the slave through its master, without a path; O_NOCTTY keeps it from becoming the
        // controlling terminal of the process.
        p.peer = ioctl(p.setup.masterFd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p.peer < 0) {
            for (auto &q : ports_) closeFd(q.peer);
            closeFd(stop_[0]);
            closeFd(stop_[1]);
            throw std::runtime_error("TIOCGPTPEER failed for " + p.setup.name);
        }
        // the host's request must reach us byte for byte, as a terminal sees it
        termios t{};
        if (tcgetattr(p.peer, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(p.peer, TCSANOW, &t);
        }
        int fl = fcntl(p.setup.masterFd, F_GETFL);
        if (fl >= 0) fcntl(p.setup.masterFd, F_SETFL, fl | O_NONBLOCK);
        ports_.push_back(std::move(p));
    }
    thread_ = std::thread([this] { run(); });
}

SerialTerminals::~SerialTerminals() {
    char c = 1;
    (void)!write(stop_[1], &c, 1);
    thread_.join();
    for (auto &p : ports_) closeFd(p.peer);
    closeFd(stop_[0]);
    closeFd(stop_[1]);
}

void SerialTerminals::run() {
    std::vector<pollfd> fds(ports_.size() + 1);
    for (;;) {
        // Slot 0 is the stop pipe, so port i sits in slot i + 1.
        fds[0] = {stop_[0], POLLIN, 0};
        for (std::size_t i = 0; i < ports_.size(); ++i)
            fds[i + 1] = {ports_[i].setup.masterFd, POLLIN, 0};
        int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (!(fds[i + 1].revents & POLLIN)) continue;
            Port &p = ports_[i];
            char buf[256];
            ssize_t got = read(p.setup.masterFd, buf, sizeof buf);
            if (got <= 0) continue;
            p.pending.append(buf, static_cast<std::size_t>(got));
            std::size_t at;
            // One read may hold several requests or part of one; the part stays in pending for the
            // next read.
            while ((at = p.pending.find("ATI\r")) != std::string::npos) {
                p.pending.erase(0, at + 4);
                writeAll(p.setup.masterFd, "\r\n" + p.setup.name + "\r\nOK\r\n");
                ++answered_;
            }
            // No whole request is left here, so at most the last three bytes ("ATI") can begin
            // one. Of 70 stray bytes, 67 are dropped.
            if (p.pending.size() > 64) p.pending.erase(0, p.pending.size() - 3);
        }
    }
}

}  // namespace vyn::demo

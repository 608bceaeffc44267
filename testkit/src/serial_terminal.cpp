/*
 * Plays the terminal side of serial ports: it reads bytes from pty masters, looks for the request
 * "ATI\r" and writes back a reply that the port's options may corrupt, delay or suppress. A single
 * loop serves the ports in turn, so they share one thread, one stop descriptor and one count of
 * answers. Ports must be added before serving starts, because nothing locks the list. One owner
 * opens a pty of its own, and the other takes masters from its caller and serves them on a
 * background thread until it is destroyed.
 */
#include "testkit/serial_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vyn::test {

// Matches the exact, case-sensitive name. For unknown text, "none" included, it returns false and
// leaves *out as it was.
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
        // Only the first part: answer() sends "\r\nOK\r\n" later, and the two together equal the
        // faultless reply.
        case SerialFault::Split:
            return "\r\n" + o.name;
        case SerialFault::Garbage:
            // The explicit length sets the size, here 4 bytes. In the Nul case it is essential:
            // without the 5, the string would end at its leading zero byte and be empty.
            return std::string("\x01\x02\xfe\xff", 4);
        case SerialFault::Nul:
            return "\r\n" + o.name + std::string("\0junk", 5) + "\r\nOK\r\n";
    }
    return {};
}

namespace {

// A reply the host does not take within a second is dropped.
bool writeAll(int fd, const std::string &bytes) {
    int tries = 0;
    // The callback sleeps before it counts, so it returns true 999 times and false on the 1000th
    // call, which ends the retries.
    return writeStamped(fd, bytes, std::chrono::milliseconds{0}, [&](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return ++tries < 1000;
    });
}

}  // namespace

// Closes only the slave ends opened by add(). The masters stay with whoever passed them in.
SerialPlayer::~SerialPlayer() {
    for (const Port &p : ports_) close(p.peer);
}

bool SerialPlayer::add(int master, SerialSimOptions options, speed_t speed, std::string *error) {
    Port p;
    p.master = master;
    p.options = std::move(options);
    // With a slave end held open here, the master does not report a hang-up whenever the host
    // closes its side, which would make poll() in serve() return at once, over and over.
    p.peer = openPeer(master);
    if (p.peer < 0) {
        *error = "cannot hold the slave of " + p.options.name + ": " + std::strerror(errno);
        return false;
    }
    // the host's request must reach us byte for byte, as a terminal sees it
    makeRaw(p.peer, speed);
    // A blocking write to a full pty would stall the serving thread and put the retry limit of
    // writeAll() out of reach.
    setNonBlocking(master);
    ports_.push_back(std::move(p));
    return true;
}

// Runs on the serving thread, so the sleeps here also hold up the other ports.
void SerialPlayer::answer(const Port &port) {
    const SerialSimOptions &o = port.options;
    if (o.silent) return;
    if (o.delay.count() > 0) std::this_thread::sleep_for(o.delay);
    writeAll(port.master, serialReply(o));
    if (o.fault == SerialFault::Split) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        writeAll(port.master, "\r\nOK\r\n");
    }
}

void SerialPlayer::serve(int stopFd, std::size_t requests) {
    std::vector<pollfd> fds(ports_.size() + 1);
    for (;;) {
        // The entries are rebuilt on each pass with revents at 0. After an interrupted poll()
        // nothing looks ready, and the loop simply waits again.
        fds[0] = {stopFd, POLLIN, 0};
        for (std::size_t i = 0; i < ports_.size(); ++i) fds[i + 1] = {ports_[i].master, POLLIN, 0};
        const int n = poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (!(fds[i + 1].revents & POLLIN)) continue;
            Port &p = ports_[i];
            char buf[256];
            const ssize_t got = read(p.master, buf, sizeof buf);
            if (got <= 0) continue;
            p.pending.append(buf, static_cast<std::size_t>(got));
            std::size_t at;
            // One read may hold several requests or part of one. "xxATI\rAT" matches at 2, loses
            // its first 6 characters and leaves "AT" for the next read to complete.
            while ((at = p.pending.find("ATI\r")) != std::string::npos) {
                p.pending.erase(0, at + 4);
                answer(p);
                // a silent terminal counts what it ignored, so --requests still ends it
                if (requests > 0 && ++answered_ >= requests) {
                    // closing the master now would discard the reply unread: a
                    // hang-up flushes the slave's input, so give the host its
                    // reading time first
                    pollfd stop{stopFd, POLLIN, 0};
                    // Waits up to 500 ms, but a stop request ends the wait early.
                    poll(&stop, 1, 500);
                    return;
                }
                // With no limit set, the condition above stops at its first test and never
                // increments, so the count is kept here.
                if (requests == 0) ++answered_;
            }
            // keep only what could still begin a request
            if (p.pending.size() > 3) p.pending.erase(0, p.pending.size() - 3);
        }
    }
}

SerialSimulator::Master::~Master() {
    if (fd >= 0) close(fd);
}

bool SerialSimulator::open(std::string *error) {
    // The player gets the master only once the pty is open. Closing it remains the job of Master.
    return openPty(&master_.fd, &path_, error) && player_.add(master_.fd, options_, B115200, error);
}

SerialTerminals::SerialTerminals(std::vector<SerialPort> ports) {
    if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    for (SerialPort &p : ports) {
        std::string error;
        if (!player_.add(p.master, std::move(p.options), 0, &error)) {
            // A throwing constructor gets no destructor call, so the pipe is closed by hand. The
            // player, already built, closes its own slaves.
            close(stop_[0]);
            close(stop_[1]);
            throw std::runtime_error(error);
        }
    }
    // Started last, when the ports and the pipe are complete.
    thread_ = std::thread([this] { player_.serve(stop_[0], 0); });
}

SerialTerminals::~SerialTerminals() {
    const char c = 1;
    (void)!write(stop_[1], &c, 1);
    // The thread polls stop_[0], so it must have ended before the pipe is closed.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
}

}  // namespace vyn::test

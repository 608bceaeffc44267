/*
 * Runs two kinds of simulated terminals, each kind in a thread of its own: one answers "ATI\r" on
 * pty masters, the other answers discovery datagrams over UDP. Both follow the same life cycle:
 * the constructor opens everything and starts the thread last, run() polls its inputs together
 * with a stop pipe, and the destructor writes to that pipe, joins and then closes. The ports,
 * sockets and prepared replies are therefore used by one thread at a time, and only the counters
 * are atomic.
 */
#include "sim_terminals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "TlvTree.h"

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

// Continues after a partial write and waits 1 ms when the pty buffer is full. Another error or the
// hundredth try ends it without a report, so the caller cannot tell whether all bytes went out.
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

// Takes the masters as they are and opens a slave peer for each. When one cannot be opened, the
// peers of the earlier ports and the stop pipe are closed before the throw, as the destructor will
// not run.
SerialTerminals::SerialTerminals(std::vector<SerialSpec> specs) {
    makeStopPipe(stop_);
    for (auto &s : specs) {
        Port p;
        p.spec = std::move(s);
        p.peer = ioctl(p.spec.masterFd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p.peer < 0) {
            for (auto &q : ports_) closeFd(q.peer);
            closeFd(stop_[0]);
            closeFd(stop_[1]);
            throw std::runtime_error("TIOCGPTPEER failed for " + p.spec.name);
        }
        // the host's request must reach us byte for byte, as a terminal sees it
        termios t{};
        // Raw mode also turns off echo; otherwise the replies written to the master would come
        // back from it and be read as input.
        if (tcgetattr(p.peer, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(p.peer, TCSANOW, &t);
        }
        // The flag belongs to the open file description, so it also holds for duplicates of this
        // master descriptor.
        int fl = fcntl(p.spec.masterFd, F_GETFL);
        if (fl >= 0) fcntl(p.spec.masterFd, F_SETFL, fl | O_NONBLOCK);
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
    // One slot more than there are ports, since slot 0 watches the stop pipe. The size is fixed
    // because ports_ does not change while the thread runs.
    std::vector<pollfd> fds(ports_.size() + 1);
    for (;;) {
        fds[0] = {stop_[0], POLLIN, 0};
        for (std::size_t i = 0; i < ports_.size(); ++i)
            fds[i + 1] = {ports_[i].spec.masterFd, POLLIN, 0};
        int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (!(fds[i + 1].revents & POLLIN)) continue;
            Port &p = ports_[i];
            char buf[256];
            ssize_t got = read(p.spec.masterFd, buf, sizeof buf);
            if (got <= 0) continue;
            p.pending.append(buf, static_cast<std::size_t>(got));
            std::size_t at;
            while ((at = p.pending.find("ATI\r")) != std::string::npos) {
                // Drops the request together with whatever came before it, so noise ahead of
                // "ATI\r" does not prevent an answer.
                p.pending.erase(0, at + 4);
                writeAll(p.spec.masterFd, "\r\n" + p.spec.name + "\r\nOK\r\n");
                ++answered_;
            }
            // Bounds the buffer on a port that sends other data. The last three bytes stay,
            // because "ATI" may have arrived with its "\r" still to come.
            if (p.pending.size() > 64) p.pending.erase(0, p.pending.size() - 3);
        }
    }
}

// The payload is serialized straight into its place after the header, so nothing is copied
// afterwards. A failure of the TLV functions ends in an exception, not in a short reply.
std::vector<unsigned char> discoveryReply(const std::string &name,
                                          const std::array<uint8_t, 6> &mac) {
    sTLV_TREE_NODE *root = TlvTree_New(1);
    if (!root) throw std::bad_alloc();
    if (!TlvTree_AddChildString(root, 0x11, name.c_str()) ||
        !TlvTree_AddChild(root, 0x12, mac.data(), static_cast<unsigned>(mac.size()))) {
        TlvTree_Release(root);
        throw std::bad_alloc();
    }
    int len = TlvTree_GetSerializationSize(root, TLV_TREE_MODE_DEFAULT);
    if (len <= 0) {
        TlvTree_Release(root);
        throw std::runtime_error("cannot size the reply");
    }
    std::vector<unsigned char> d(6 + static_cast<std::size_t>(len));
    int rc =
        TlvTree_Serialize(root, TLV_TREE_MODE_DEFAULT, d.data() + 6, static_cast<unsigned>(len));
    TlvTree_Release(root);
    if (rc < 0) throw std::runtime_error("cannot serialize the reply");
    // the payload length, least significant byte first, then the marker 00 01
    for (int i = 0; i < 4; ++i)
        d[static_cast<std::size_t>(i)] = static_cast<unsigned char>(len >> (8 * i));
    d[4] = 0x00;
    d[5] = 0x01;
    return d;
}

// Binds the shared request socket first, then one reply socket per terminal. Each reply is built
// once here, as it does not depend on the request.
IpTerminals::IpTerminals(std::vector<IpSpec> specs) : specs_(std::move(specs)) {
    auto cleanup = [this] {
        for (int &fd : replySockets_) closeFd(fd);
        closeFd(requestSocket_);
        closeFd(stop_[0]);
        closeFd(stop_[1]);
    };
    try {
        makeStopPipe(stop_);
        requestSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (requestSocket_ < 0) throw std::runtime_error("socket failed");
        int one = 1;
        setsockopt(requestSocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(65004);
        if (bind(requestSocket_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
            throw std::runtime_error(std::string("cannot bind UDP 65004: ") + std::strerror(errno));
        for (const auto &s : specs_) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("socket failed");
            // From here on cleanup knows the descriptor, so the throws below do not leak it.
            replySockets_.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (inet_pton(AF_INET, s.address.c_str(), &a.sin_addr) != 1)
                throw std::runtime_error("bad address " + s.address);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot bind " + s.address + ": " + std::strerror(errno));
            replies_.push_back(discoveryReply(s.name, s.mac));
        }
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        cleanup();
        throw;
    }
}

// The join has to come between the write and the closes, since run() still polls and sends on
// these descriptors.
IpTerminals::~IpTerminals() {
    char c = 1;
    (void)!write(stop_[1], &c, 1);
    thread_.join();
    for (int &fd : replySockets_) closeFd(fd);
    closeFd(requestSocket_);
    closeFd(stop_[0]);
    closeFd(stop_[1]);
}

void IpTerminals::run() {
    for (;;) {
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {requestSocket_, POLLIN, 0}};
        // The timeout only starts another round; a stop is noticed at once through the pipe.
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        unsigned char buf[512];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // A datagram longer than the buffer is cut to 512 bytes, which does no harm because only
        // the first six are looked at. A failed receive gives -1 and is dropped by the same length
        // check.
        ssize_t got = recvfrom(requestSocket_, buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr *>(&from), &fromLen);
        // a request: the frame marker and a payload; the rest is not judged here
        if (got < 6 || buf[4] != 0x00 || buf[5] != 0x01) continue;
        // Counted before the replies go out, so a test may see the new count while they are still
        // being sent.
        ++requests_;
        from.sin_port = htons(65003);
        for (std::size_t i = 0; i < replySockets_.size(); ++i)
            sendto(replySockets_[i], replies_[i].data(), replies_[i].size(), 0,
                   reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
}

}  // namespace vyn::demo

// The IP terminals of the tools' tests, answering with TLV replies built by
// the library's own TLV functions (the test links them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "TlvTree.h"
#include "sim_terminals.h"

namespace vyn::demo {

namespace {

// Setting the variable to -1 makes a second call on it do nothing.
void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void makeStopPipe(int (&p)[2]) {
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

// Builds a TLV tree with the name under tag 0x11 and the MAC under 0x12, then serializes it behind
// six header bytes. No object owns the tree, so a new early exit has to call TlvTree_Release
// itself.
std::vector<unsigned char> discoveryReply(const std::string &name,
                                          const std::array<uint8_t, 6> &mac) {
    sTLV_TREE_NODE *root = TlvTree_New(1);
    if (!root) throw std::bad_alloc();
    if (!TlvTree_AddChildString(root, 0x11, name.c_str()) ||
        !TlvTree_AddChild(root, 0x12, mac.data(), static_cast<unsigned>(mac.size()))) {
        TlvTree_Release(root);
        throw std::bad_alloc();
    }
    // The serialized size gives both the buffer size and the length field, so it is needed before
    // a byte is written.
    int len = TlvTree_GetSerializationSize(root, TLV_TREE_MODE_DEFAULT);
    if (len <= 0) {
        TlvTree_Release(root);
        throw std::runtime_error("cannot size the reply");
    }
    // The length field counts the payload without the header: a payload of 300 bytes (0x012C)
    // makes a datagram of 306 bytes that starts 2C 01 00 00 00 01.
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

// The thread starts last, so run() finds the vectors filled and unchanging and reads them without
// a lock.
IpTerminals::IpTerminals(std::vector<IpTerminalSetup> setups) : setups_(std::move(setups)) {
    // The destructor does not run when a constructor throws, so this closes what was opened so
    // far; descriptors still at -1 are skipped.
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
        for (const auto &s : setups_) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("socket failed");
            // Stored before the address is parsed and bound, so that cleanup closes it if either
            // step throws.
            replySockets_.push_back(fd);
            // The port stays 0, which lets the kernel pick a free source port; only the address is
            // fixed.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (inet_pton(AF_INET, s.address.c_str(), &a.sin_addr) != 1)
                throw std::runtime_error("bad address " + s.address);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot bind " + s.address + ": " + std::strerror(errno));
            // Entry i here belongs to entry i of replySockets_; run() pairs them by index.
            replies_.push_back(discoveryReply(s.name, s.mac));
        }
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        cleanup();
        throw;
    }
}

// The byte in the pipe wakes poll() and makes run() return. The descriptors are closed after the
// join, because the thread uses them until then.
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
        // Filled anew each round, so revents starts at 0 and an interrupted poll() does not look
        // like a stop or a request.
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {requestSocket_, POLLIN, 0}};
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        unsigned char buf[512];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = recvfrom(requestSocket_, buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr *>(&from), &fromLen);
        // a request: the frame marker and a payload; the rest is not judged here
        if (got < 6 || buf[4] != 0x00 || buf[5] != 0x01) continue;
        ++requests_;
        from.sin_port = htons(65003);
        for (std::size_t i = 0; i < replySockets_.size(); ++i)
            sendto(replySockets_[i], replies_[i].data(), replies_[i].size(), 0,
                   reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
}

}  // namespace vyn::demo

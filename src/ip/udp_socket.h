// The system calls of the IP search (UDP sockets, the interface list, the
// short sleeps), behind one small interface so that the search's order of
// calls, its slot budget and its failure paths can be driven by a scripted
// fake in tests as well as by the real network.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace vyn::ip {

// One entry of the system's interface list, as far as the search looks at it.
struct InterfaceEntry {
    bool hasAddress = false;  // the entry carries an address at all
    int family = 0;           // family of that address (AF_INET, AF_INET6, AF_PACKET...)
    unsigned int flags = 0;   // IFF_* flags
    bool hasBroadcast =
        false;  // the broadcast (or, point-to-point, peer) field holds an IPv4 address
    std::uint32_t broadcast = 0;  // that address, network byte order
};

// Every call reports like the system call it stands for: a negative result
// with errno set on failure.
class NetOps {
  public:
    virtual ~NetOps() = default;
    // A UDP/IPv4 socket, close-on-exec. Descriptor or -1.
    virtual int openUdp() = 0;
    virtual int close(int fd) = 0;
    // Binds to port on every local IPv4 address, without address reuse.
    virtual int bindAnyAddress(int fd, std::uint16_t port) = 0;
    virtual int enableBroadcast(int fd) = 0;
    // Asks for a receive buffer of at least bytes (as the kernel counts them,
    // overhead included); never shrinks it, never forces it past the
    // system's limit. Best effort: 0 also when the system kept a smaller one.
    virtual int growReceiveBuffer(int fd, int bytes) = 0;
    virtual int setNonBlocking(int fd) = 0;
    // 0 with the list filled, -1 when the list cannot be taken.
    virtual int listInterfaces(std::vector<InterfaceEntry> &out) = 0;
    virtual ssize_t sendTo(int fd, const void *bytes, std::size_t n, std::uint32_t addressNetOrder,
                           std::uint16_t port) = 0;
    virtual void sleepMicroseconds(long us) = 0;
    // A monotonic clock, in microseconds.
    virtual long long nowMicroseconds() = 0;
    // Like select on one descriptor: negative on failure, 0 when the time ran
    // out, positive when fd is readable.
    virtual int waitReadable(int fd, long timeoutUs) = 0;
    // One datagram of at most n bytes with its IPv4 source address.
    virtual ssize_t receiveFrom(int fd, void *bytes, std::size_t n,
                                std::uint32_t *sourceNetOrder) = 0;
    // receiveFrom for a datagram already waiting: never blocks, -1 with
    // EAGAIN (or EWOULDBLOCK) when there is none.
    virtual ssize_t receiveWaiting(int fd, void *bytes, std::size_t n,
                                   std::uint32_t *sourceNetOrder) = 0;
};

// The real system calls. Stateless, shared by every thread.
NetOps &systemNetOps();

}  // namespace vyn::ip

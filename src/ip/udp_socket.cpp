/*
 * Carries out the search's network calls directly on Linux sockets, getifaddrs, ppoll and the
 * monotonic clock. The object keeps no state: descriptors belong to the caller, which passes them
 * back in and closes them. Failures come back as -1 with errno left by the system call, which the
 * search reads for its log lines and its retry decisions. Addresses cross this layer in network
 * byte order, ports in host order.
 */
#include "ip/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

namespace vyn::ip {
namespace {

// Converts the port alone; the address must already be in network order, so a second swap would
// reverse its octets.
sockaddr_in ipv4(std::uint32_t addressNetOrder, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addressNetOrder;
    return a;
}

// getifaddrs' list, freed on every path (a failed push_back included).
struct FreeInterfaceList {
    void operator()(ifaddrs *list) const { ::freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, FreeInterfaceList>;

class SystemNetOps final : public NetOps {
  public:
    int openUdp() override { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

    int close(int fd) override { return ::close(fd); }

    int bindAnyAddress(int fd, std::uint16_t port) override {
        const sockaddr_in a = ipv4(htonl(INADDR_ANY), port);
        return ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }

    int enableBroadcast(int fd) override {
        const int on = 1;
        return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }

    int growReceiveBuffer(int fd, int bytes) override {
        int current = 0;
        socklen_t len = sizeof current;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) != 0) return -1;
        // Room that already suffices is left alone, since setting the option could otherwise
        // shrink the buffer.
        if (current >= bytes) return 0;
        // The kernel doubles what it is given to allow for its own overhead,
        // and reports the doubled value; it caps the request at rmem_max.
        const int ask = bytes / 2 + 1;
        // For 10 slots the search wants 20480 bytes: ask is 10241, which the kernel doubles to
        // 20482.
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    }

    int setNonBlocking(int fd) override {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return -1;
        // Adds the flag to those already set, because F_SETFL replaces the whole set.
        return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }

    int listInterfaces(std::vector<InterfaceEntry> &out) override {
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) != 0) return -1;
        const InterfaceList owner(list);
        std::vector<InterfaceEntry> entries;
        for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            InterfaceEntry e;
            e.hasAddress = i->ifa_addr != nullptr;
            e.family = e.hasAddress ? i->ifa_addr->sa_family : 0;
            e.flags = i->ifa_flags;
            // One field of the entry: the broadcast address, or for a
            // point-to-point link the peer's.
            const sockaddr *b = i->ifa_broadaddr;
            // The family is checked before the cast, as the field may be null or hold another
            // address type.
            if (b != nullptr && b->sa_family == AF_INET) {
                e.hasBroadcast = true;
                e.broadcast = reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
            }
            entries.push_back(e);
        }
        // Replaces the caller's list only once complete, so a failure midway leaves it as it was.
        out = std::move(entries);
        return 0;
    }

    ssize_t sendTo(int fd, const void *bytes, std::size_t n, std::uint32_t addressNetOrder,
                   std::uint16_t port) override {
        const sockaddr_in a = ipv4(addressNetOrder, port);
        return ::sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }

    void sleepMicroseconds(long us) override {
        timespec left{us / 1000000, (us % 1000000) * 1000};
        // A signal makes nanosleep store the unslept time in left, so the loop resumes with the
        // remainder rather than the full pause.
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    long long nowMicroseconds() override {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }

    int waitReadable(int fd, long timeoutUs) override {
        pollfd p{fd, POLLIN, 0};
        // 10000 microseconds become 0 seconds and 10000000 nanoseconds; tv_nsec must stay below
        // one second.
        const timespec t{timeoutUs / 1000000, (timeoutUs % 1000000) * 1000};
        return ::ppoll(&p, 1, &t, nullptr);
    }

    ssize_t receiveFrom(int fd, void *bytes, std::size_t n,
                        std::uint32_t *sourceNetOrder) override {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // A datagram longer than n is cut to n bytes and its remainder discarded.
        const ssize_t got = ::recvfrom(fd, bytes, n, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (got >= 0) *sourceNetOrder = from.sin_addr.s_addr;
        return got;
    }

    ssize_t receiveWaiting(int fd, void *bytes, std::size_t n,
                           std::uint32_t *sourceNetOrder) override {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT applies to this call alone, which matters because the search drains the
        // socket before it calls setNonBlocking. An empty socket gives EAGAIN, which takeWaiting
        // treats as nothing waiting.
        const ssize_t got =
            ::recvfrom(fd, bytes, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (got >= 0) *sourceNetOrder = from.sin_addr.s_addr;
        return got;
    }
};

}  // namespace

NetOps &systemNetOps() {
    // Built once on first use, even when several threads arrive together.
    static SystemNetOps ops;
    return ops;
}

}  // namespace vyn::ip

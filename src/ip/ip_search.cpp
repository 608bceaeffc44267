#include "ip/ip_search.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <set>

#include "frame/c_boundary.h"
#include "frame/log.h"
#include "ip/discovery.h"
#include "store/store.h"

namespace vyn::ip {
namespace {

constexpr unsigned int kRecordSize = sizeof(IPDevice_t);
constexpr long kPauseAfterRequestUs = 10000;
constexpr long kSlotWaitUs = 10000;
constexpr std::uint64_t kExtraSlots = 5;
constexpr std::size_t kPathBuffer = 512;  // the path must fit with its NUL
constexpr std::size_t kLongestActivatedName = 247;
// What one queued answer costs in the reply socket's buffer as the kernel
// counts it (the datagram of up to 512 bytes with its headers and the
// kernel's own bookkeeping), rounded up.
constexpr std::uint64_t kBufferPerAnswer = 2048;

std::atomic<bool> g_keepDefaultBuffer{false};

// One datagram taken off the reply socket while the requests went out, or the
// receive error met in its place.
struct Queued {
    std::array<unsigned char, kMaxDatagram> bytes{};  // zeroed before the receive
    std::size_t length = 0;
    std::uint32_t source = 0;
    int error = 0;
};

// The early answers: what the pauses after the requests took off the reply
// socket, for the slots to take first.
struct EarlyAnswers {
    std::deque<Queued> queue;
    bool drainStopped = false;  // a receive error is queued; nothing more is taken
};

// Queues what is waiting on the reply socket now, without blocking, until the
// queue holds bound datagrams. A receive error is queued in place of a
// datagram and ends the draining for the call, since no slot reads past it.
void takeWaiting(NetOps &ops, int fd, EarlyAnswers &early, std::size_t bound) {
    std::deque<Queued> &queue = early.queue;
    while (!early.drainStopped && queue.size() < bound) {
        Queued &q = queue.emplace_back();
        const ssize_t got = ops.receiveWaiting(fd, q.bytes.data(), q.bytes.size(), &q.source);
        if (got >= 0) {
            q.length = static_cast<std::size_t>(got);
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            queue.pop_back();  // nothing more waiting yet
            return;
        }
        q.error = err;
        early.drainStopped = true;
    }
}

// The pause after a request, spent waiting on the reply socket: it ends when
// the pause would have, and whatever arrives meanwhile is queued, at most
// bound datagrams.
void pauseDraining(NetOps &ops, int fd, EarlyAnswers &early, std::size_t bound) {
    const long long deadline = ops.nowMicroseconds() + kPauseAfterRequestUs;
    for (;;) {
        const long long left = deadline - ops.nowMicroseconds();
        if (left <= 0) return;
        if (early.drainStopped || early.queue.size() >= bound) {
            ops.sleepMicroseconds(static_cast<long>(left));
            return;
        }
        const int ready = ops.waitReadable(fd, static_cast<long>(left));
        if (ready == 0) return;  // the wait ran to the deadline
        if (ready < 0) {
            if (errno == EINTR) continue;
            // The wait itself is broken: the pause is kept all the same.
            const long long rest = deadline - ops.nowMicroseconds();
            if (rest > 0) ops.sleepMicroseconds(static_cast<long>(rest));
            return;
        }
        takeWaiting(ops, fd, early, bound);
    }
}

void logReceiveError(int err) {
    char why[256];
    // GNU strerror_r: the text may live in why or in a static table.
    const char *text = strerror_r(err, why, sizeof why);
    LogMessage("recvfrom() failed with error code : %s", text);
}

// Owns one descriptor of the seam; closes it on every path out of the search.
class Socket {
  public:
    Socket(NetOps &ops, int fd) : ops_(ops), fd_(fd) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() {
        if (fd_ >= 0) ops_.close(fd_);
    }
    int fd() const { return fd_; }

  private:
    NetOps &ops_;
    int fd_;
};

void copyText(char *to, const char *from, std::size_t toSize) {
    // The caller's bytes behind the NUL keep what they held.
    const std::size_t n = strnlen(from, toSize - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Binds the reply socket before the first request goes out, so early
// replies wait in it, and asks for room in the kernel for every answer a slot
// could take where the system allows it: a burst faster than the draining,
// or a thread kept off the processor for a few milliseconds, then still
// fits. A stock system grants twice its default at most (rmem_max, doubled
// by the kernel), so the draining must hold the rest, and a refusal of the
// room is of no consequence.
bool prepareReplySocket(NetOps &ops, int fd, std::uint64_t slots, const SearchTuning &tuning) {
    if (ops.bindAnyAddress(fd, kReplyPort) != 0) {
        LogMessage("Bind failed with error code : %d", errno);
        return false;
    }
    if (!tuning.keepDefaultReceiveBuffer) {
        const std::uint64_t want = slots * kBufferPerAnswer;
        ops.growReceiveBuffer(fd, want > INT_MAX ? INT_MAX : static_cast<int>(want));
    }
    return true;
}

// One request to every broadcast address, each followed by its pause. The
// kernel holds only so many answers for a socket nobody reads, so the pauses
// take them off the reply socket; no slot could take more than slots of them.
void sendRequests(NetOps &ops, int requestFd, int replyFd, std::uint64_t slots,
                  EarlyAnswers &early) {
    std::vector<InterfaceEntry> interfaces;
    if (ops.listInterfaces(interfaces) != 0) interfaces.clear();
    const std::vector<std::uint32_t> broadcasts = broadcastList(interfaces);
    if (broadcasts.empty()) LogMessage("Warning No interface found to broacast msg");

    // A failure here shows up as failed sends, each of them logged.
    ops.enableBroadcast(requestFd);
    for (const std::uint32_t address : broadcasts) {
        const Datagram datagram = buildDiscoveryRequest(address);
        if (datagram.bytes && ops.sendTo(requestFd, datagram.bytes.get(), datagram.length, address,
                                         kRequestPort) < 0) {
            const int err = errno;
            char text[INET_ADDRSTRLEN] = {};
            in_addr a{};
            a.s_addr = address;
            inet_ntop(AF_INET, &a, text, sizeof text);
            LogMessage("sendto failed %s with error: %d", text, err);
        }
        pauseDraining(ops, replyFd, early, static_cast<std::size_t>(slots));
    }
}

// The record of one accepted answer.
IPDevice_t recordOf(const DiscoveryReply &decoded, std::uint32_t source) {
    IPDevice_t record{};
    in_addr a{};
    a.s_addr = source;
    inet_ntop(AF_INET, &a, record.AddrIP, sizeof record.AddrIP);
    formatMac(decoded.mac, record.AddrMAC, sizeof record.AddrMAC);
    copyText(record.Name, decoded.name, sizeof record.Name);
    return record;
}

// The listening slots: each takes the next early answer, or waits for one
// on the socket when none is left. Front of the result: the terminal that
// answered last.
std::deque<IPDevice_t> listenForAnswers(NetOps &ops, int fd, std::uint64_t slots,
                                        EarlyAnswers &early) {
    std::deque<IPDevice_t> found;
    std::set<std::string, std::less<>> names;
    std::deque<Queued> &queue = early.queue;
    unsigned char buffer[kMaxDatagram];
    for (std::uint64_t slot = 0; slot < slots; ++slot) {
        // While the slots work through the queue the socket goes on filling:
        // keep it drained, never beyond what the slots left can take. Slot k
        // still takes the k-th datagram to arrive, as if it had waited for it.
        const std::size_t slotsLeft = static_cast<std::size_t>(slots - slot);
        if (!queue.empty() && queue.size() < slotsLeft) takeWaiting(ops, fd, early, slotsLeft);
        const unsigned char *bytes = buffer;
        std::size_t got = 0;
        std::uint32_t source = 0;
        const bool fromQueue = !queue.empty();
        if (fromQueue) {
            const Queued &q = queue.front();
            if (q.error != 0) {
                logReceiveError(q.error);
                break;
            }
            bytes = q.bytes.data();
            got = q.length;
            source = q.source;
        } else {
            if (ops.waitReadable(fd, kSlotWaitUs) <= 0) continue;
            std::memset(buffer, 0, sizeof buffer);
            const ssize_t n = ops.receiveFrom(fd, buffer, sizeof buffer, &source);
            if (n < 0) {
                logReceiveError(errno);
                break;
            }
            got = static_cast<std::size_t>(n);
        }
        const auto decoded = parseDiscoveryReply(bytes, got);
        if (fromQueue) queue.pop_front();  // bytes points into it until here
        if (!decoded) continue;
        // The first answer under a name wins, even from another address.
        if (names.contains(std::string_view(decoded->name))) continue;
        names.emplace(decoded->name);
        found.push_front(recordOf(*decoded, source));
    }
    return found;
}

ActivatedData readActivated() {
    if (const auto contents = vyn::store::readActivatedFile(kPathBuffer))
        return activatedFromFile(*contents);
    LogMessage("Unable to read file MarquetileLinux, maybe file don't exists");
    return {};
}

// Allocates nothing: the caller's buffers are written only by this step.
void writeRecords(const std::deque<IPDevice_t> &found, const ActivatedData &activated,
                  IPDevice_t *devices, int *count) {
    *count = static_cast<int>(found.size());
    std::size_t k = 0;
    for (const IPDevice_t &record : found) {
        IPDevice_t &out = devices[k++];
        copyText(out.Name, record.Name, sizeof out.Name);
        copyText(out.AddrIP, record.AddrIP, sizeof out.AddrIP);
        copyText(out.AddrMAC, record.AddrMAC, sizeof out.AddrMAC);
        applyActivated(activated, out);
    }
}

}  // namespace

std::vector<std::uint32_t> broadcastList(const std::vector<InterfaceEntry> &interfaces) {
    std::vector<std::uint32_t> list;
    for (auto it = interfaces.rbegin(); it != interfaces.rend(); ++it) {
        if (!it->hasAddress || it->family != AF_INET || (it->flags & IFF_LOOPBACK) != 0) continue;
        if (!it->hasBroadcast) continue;
        list.push_back(it->broadcast);
    }
    return list;
}

ActivatedData activatedFromFile(std::string_view contents) {
    ActivatedData data;
    // The table is ordered by key bytes: "Name" before "Type" before "UseSsl".
    for (const auto &[key, value] : vyn::store::parseKeyValues(contents)) {
        if (key == "Name") {
            if (value.size() > kLongestActivatedName) break;
            data.name = value;
        } else if (key == "Type") {
            data.type = vyn::store::parseDecimalInt(value);
        } else if (key == "UseSsl") {
            data.useSsl = vyn::store::parseDecimalInt(value);
        }
    }
    return data;
}

void applyActivated(const ActivatedData &activated, IPDevice_t &record) {
    const bool match =
        activated.type == VYN_TYPE_IP && activated.name &&
        std::string_view(record.Name, strnlen(record.Name, sizeof record.Name)) == *activated.name;
    record.Activated = match ? 1 : 0;
    if (match && activated.useSsl) record.UseSsl = *activated.useSsl;
}

void keepDefaultReceiveBuffer(bool keep) { g_keepDefaultBuffer.store(keep); }

int searchIpDevices(NetOps &ops, IPDevice_t *devices, unsigned int *size, int *count,
                    const SearchTuning &tuning) {
    if (size == nullptr || count == nullptr || *size == 0) return VYN_ERR_SOCKET;

    // Declared in this order so that the reply socket is closed first.
    Socket request(ops, ops.openUdp());
    if (request.fd() < 0) {
        LogMessage("Could not create socket : %d", errno);
        return VYN_ERR_SOCKET;
    }
    Socket reply(ops, ops.openUdp());
    if (reply.fd() < 0) {
        LogMessage("Could not create socket : %d", errno);
        return VYN_ERR_SOCKET;
    }
    const std::uint64_t capacity = devices != nullptr ? *size / kRecordSize : 0;
    const std::uint64_t slots = capacity + kExtraSlots;
    if (!prepareReplySocket(ops, reply.fd(), slots, tuning)) return VYN_ERR_SOCKET;

    EarlyAnswers early;
    sendRequests(ops, request.fd(), reply.fd(), slots, early);
    // A failure leaves a blocking socket; the wait before every receive still
    // bounds each slot.
    ops.setNonBlocking(reply.fd());
    const std::deque<IPDevice_t> found = listenForAnswers(ops, reply.fd(), slots, early);

    const std::uint64_t n = found.size();
    if (capacity == 0 || n > capacity) {
        const std::uint64_t needed = n * kRecordSize;
        *size = needed > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(needed);
        return VYN_ERR_BUFFER_TOO_SMALL;
    }
    const ActivatedData activated = readActivated();
    writeRecords(found, activated, devices, count);
    return VYN_OK;
}

int searchIpDevicesNoThrow(NetOps &ops, IPDevice_t *devices, unsigned int *size, int *count,
                           const SearchTuning &tuning) noexcept {
    // Out of memory (or any other failure of a container): nothing of the
    // caller's has been written yet, and the sockets are closed.
    return vyn::frame::cBoundary(
        VYN_ERR_RESOURCES, [&] { return searchIpDevices(ops, devices, size, count, tuning); });
}

}  // namespace vyn::ip

extern "C" VYN_API int getIPDevices(IPDevice_t *devices, unsigned int *size, int *count) {
    vyn::ip::SearchTuning tuning;
    tuning.keepDefaultReceiveBuffer = vyn::ip::g_keepDefaultBuffer.load();
    return vyn::ip::searchIpDevicesNoThrow(vyn::ip::systemNetOps(), devices, size, count, tuning);
}

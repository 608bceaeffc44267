/*
 * Simulates terminals that answer UDP requests. start() builds the replies in advance through
 * buildIpReply(), binds one socket per distinct source address and a listening socket, then
 * launches the thread in run(). That thread records each request, hands it to answer(), and counts
 * it as answered once the replies have gone out on their schedule. The mutex guards the request
 * log and the counters, which the waiting methods watch through changed_; the reply tables are
 * left unguarded because they change only while no thread runs. stop() wakes the thread through an
 * eventfd, joins it and closes the sockets.
 */
#include "testkit/ip_terminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>

#include "testkit/bytes.h"

namespace vyn::test {
namespace {

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// Bytes waiting in the receive queues of the UDP sockets bound to port, from
// /proc/net/udp ("sl local rem st tx_queue:rx_queue ...", hexadecimal).
std::size_t queuedOnPort(std::uint16_t port) {
    FILE *f = std::fopen("/proc/net/udp", "re");
    if (!f) return 0;
    char line[512];
    std::size_t total = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned local = 0, localPort = 0, tx = 0, rx = 0;
        // Four conversions must succeed, which also skips the heading line. The port is
        // hexadecimal in host order: a local field ending in ":14E9" is port 5353.
        if (std::sscanf(line, " %*d: %x:%x %*x:%*x %*x %x:%x", &local, &localPort, &tx, &rx) == 4 &&
            localPort == port)
            total += rx;
    }
    std::fclose(f);
    return total;
}

bool parseAddress(const std::string &text, in_addr *out) {
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

// Needs an exact, case-sensitive match; on an unknown name *out keeps its old value.
bool parseIpFault(const std::string &text, IpFault *out) {
    static const std::pair<const char *, IpFault> kNames[] = {
        {"none", IpFault::None},
        {"wrong-length", IpFault::LengthPlusOne},
        {"short-length", IpFault::LengthMinusOne},
        {"empty", IpFault::EmptyFrame},
        {"wrong-marker", IpFault::WrongMarker},
        {"wrong-root", IpFault::WrongRootTag},
        {"nested", IpFault::NestedOneLevel},
        {"no-name", IpFault::NoName},
        {"truncated", IpFault::TruncatedStream},
    };
    for (const auto &[name, fault] : kNames) {
        if (text == name) {
            *out = fault;
            return true;
        }
    }
    return false;
}

// A reply is a 4-byte length, two marker bytes and the record stream; the length counts the stream
// alone. With no fault, no MAC and a three-letter name without NUL, the stream is 4 header bytes,
// a 9-byte root record, 0x82, a 12-byte name record, 0x83 and 0xFF: 28 bytes, so the length says
// 28 and the reply has 34.
std::vector<unsigned char> buildIpReply(const IpTerminal &t) {
    // Zero length followed by the usual marker, with no stream at all.
    if (t.fault == IpFault::EmptyFrame) return {0, 0, 0, 0, 0x00, 0x01};

    // header 00 01 00 00, the records, 0x82 down, 0x83 up, 0xFF end
    std::vector<unsigned char> stream{0x00, 0x01, 0x00, 0x00};
    const std::uint32_t root = t.fault == IpFault::WrongRootTag ? 2 : 1;
    putRecord(stream, root, nullptr, 0);
    stream.push_back(0x82);
    if (t.fault == IpFault::NestedOneLevel) {
        putRecord(stream, 0x20, nullptr, 0);
        stream.push_back(0x82);
    }
    if (t.fault != IpFault::NoName) {
        std::vector<unsigned char> name(t.name.begin(), t.name.end());
        // The NUL becomes part of the record's data, so the record's length includes it.
        if (t.nameWithNul) name.push_back(0);
        putRecord(stream, 0x11, name.data(), name.size());
    }
    if (t.sendMac) putRecord(stream, 0x12, t.mac.data(), t.mac.size());
    // Closes the extra level opened above, so the stream stays balanced and only its depth is
    // unusual.
    if (t.fault == IpFault::NestedOneLevel) stream.push_back(0x83);
    stream.push_back(0x83);
    stream.push_back(0xFF);
    // Drops the last 0x83 and the 0xFF. The length is taken afterwards and agrees with the
    // shortened stream, so the break shows only when the records are walked.
    if (t.fault == IpFault::TruncatedStream) stream.resize(stream.size() - 2);

    std::uint32_t length = static_cast<std::uint32_t>(stream.size());
    // Only the announced length changes here; the stream keeps its real size.
    if (t.fault == IpFault::LengthPlusOne) ++length;
    if (t.fault == IpFault::LengthMinusOne) --length;
    std::vector<unsigned char> out;
    put32(out, length);
    if (t.fault == IpFault::WrongMarker) {
        out.push_back(0x01);
        out.push_back(0x00);
    } else {
        out.push_back(0x00);
        out.push_back(0x01);
    }
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

IpSimulator::IpSimulator(IpSimOptions options) : options_(std::move(options)) {}

IpSimulator::~IpSimulator() { stop(); }

void IpSimulator::setOnRequest(std::function<void(const ReceivedRequest &)> callback) {
    // The thread reads the callback without a lock, so set it before start().
    onRequest_ = std::move(callback);
}

bool IpSimulator::start(std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        stop();
        return false;
    };
    if (thread_.joinable() || listenFd_ >= 0) return fail("already started");

    std::map<std::uint32_t, std::size_t> bySource;
    for (const IpTerminal &t : options_.terminals) {
        in_addr source{};
        if (!parseAddress(t.source, &source)) return fail("bad source address " + t.source);
        in_addr network{};
        if (!t.network.empty() && !parseAddress(t.network, &network))
            return fail("bad network address " + t.network);
        // Terminals with the same source share a socket. terminalFd_ holds an index into
        // replyFds_, not a descriptor: sources A, B, A give two sockets and the indexes 0, 1, 0.
        const auto known = bySource.find(source.s_addr);
        if (known != bySource.end()) {
            terminalFd_.push_back(known->second);
        } else {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail(errnoText("socket"));
            // Stored before the bind so that stop(), called by fail(), closes it if the bind does
            // not succeed.
            replyFds_.push_back(fd);
            sockaddr_in a{};
            // The port is left at zero, so the kernel picks the port the replies come from.
            a.sin_family = AF_INET;
            a.sin_addr = source;
            if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                return fail(errnoText("bind " + t.source));
            bySource.emplace(source.s_addr, replyFds_.size() - 1);
            terminalFd_.push_back(replyFds_.size() - 1);
        }
        replies_.push_back(buildIpReply(t));
    }

    in_addr listen{};
    if (!parseAddress(options_.listenAddress, &listen))
        return fail("bad listen address " + options_.listenAddress);
    listenFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail(errnoText("socket"));
    // Several simulators may listen side by side; each receives every broadcast.
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listenFd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The request's destination tells which network it was broadcast on.
    ::setsockopt(listenFd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options_.listenPort);
    a.sin_addr = listen;
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return fail(errnoText("bind port " + std::to_string(options_.listenPort)));

    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return fail(errnoText("eventfd"));
    // The thread starts last: it reads the sockets and reply tables without the mutex, so they
    // must be complete by now and stay unchanged until stop() has joined it.
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called repeatedly: a second call finds no thread, empty tables and descriptors of -1. The
// recorded requests and counters are kept, so they can still be examined afterwards.
void IpSimulator::stop() {
    if (thread_.joinable()) {
        // Nothing reads the eventfd back, so it stays readable for whichever poll looks at it
        // next, in run() or in answer().
        const std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) < 0) {
            // Cannot happen for an eventfd below its maximum; the join would hang otherwise.
            std::terminate();
        }
        // The join must come before the closes below, since the thread still uses these
        // descriptors.
        thread_.join();
    }
    for (int &fd : replyFds_) ::close(fd);
    replyFds_.clear();
    terminalFd_.clear();
    replies_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
}

std::vector<ReceivedRequest> IpSimulator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool IpSimulator::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The log is not cleared between runs, so n counts from the construction of the object, not
    // from this call.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool IpSimulator::waitForAnswered(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts requests whose replies are all dealt with, including those no terminal had to answer;
    // a request cut off by stop() is not counted.
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= n; });
}

std::size_t IpSimulator::repliesSent() const {
    std::lock_guard lock(mutex_);
    return repliesSent_;
}

std::chrono::steady_clock::time_point IpSimulator::lastReplyAt() const {
    std::lock_guard lock(mutex_);
    return lastReplyAt_;
}

void IpSimulator::run() {
    // Answers are paced to the microsecond; the default slack of 50 µs would
    // bunch a spread burst.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    unsigned char buffer[65536];
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is looked at first, so waiting requests cannot delay it.
        if (p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        sockaddr_in from{};
        iovec iov{buffer, sizeof buffer};
        alignas(
            cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(listenFd_, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0) continue;
        ReceivedRequest request;
        // The steady clock is what answer() schedules by; the kernel's own stamp, stored as
        // arrived below, is wall-clock time and cannot be compared with it.
        request.at = std::chrono::steady_clock::now();
        request.bytes.assign(buffer, buffer + got);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                // Copied out rather than read through a cast pointer, as control data need not be
                // aligned for the type.
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                request.arrived =
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char to[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
                request.to = to;
            }
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        request.from = text;
        request.fromPort = ntohs(from.sin_port);
        // Runs on this thread with no lock held, so the callback may call requests(). It comes
        // before the request is logged and answered, and a slow callback therefore delays both.
        if (onRequest_) onRequest_(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // Wakes waitForRequests() before the answers go out, which may take as long as the largest
        // delay plus the spread.
        changed_.notify_all();
        if (!answer(request)) return;
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        changed_.notify_all();
    }
}

bool IpSimulator::answer(const ReceivedRequest &request) {
    // The terminals of the network the request was sent to, each answer due
    // at its delay plus its share of the spread; sent in order of that time,
    // terminals due at the same time in the order they were given.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < options_.terminals.size(); ++i) {
        const IpTerminal &t = options_.terminals[i];
        // The networks are compared as text, so the option must be spelt as inet_ntop() prints
        // addresses. A terminal with no network answers whatever the destination was.
        if (t.silent || (!t.network.empty() && t.network != request.to)) continue;
        order.push_back(i);
    }
    std::vector<std::chrono::steady_clock::time_point> due(options_.terminals.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        // k counts only the answering terminals, while due is indexed by terminal. With three of
        // them, a delay of 10 ms and a spread of 30 ms, the answers fall due 10, 20 and 30 ms
        // after the request.
        due[order[k]] = request.at + options_.terminals[order[k]].delay +
                        options_.spread * static_cast<long>(k) / static_cast<long>(order.size());
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return due[a] < due[b]; });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Replies go to the sender's address but to the configured port, not to the port the request
    // came from.
    to.sin_port = htons(options_.replyPort);
    parseAddress(request.from, &to.sin_addr);
    std::size_t sinceLook = 0;
    for (const std::size_t i : order) {
        const IpTerminal &t = options_.terminals[i];
        for (;;) {
            const auto left = due[i] - std::chrono::steady_clock::now();
            // An answer already overdue goes out at once, so a late start catches up instead of
            // shifting the whole schedule.
            if (left <= std::chrono::nanoseconds(0)) break;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // ppoll() wants seconds and a remainder below one second: 1.5 s becomes 1 and
            // 500000000. Waiting on stopFd_ lets stop() cut the pause short.
            const timespec wait{static_cast<time_t>(ns / 1000000000),
                                static_cast<long>(ns % 1000000000)};
            pollfd p{stopFd_, POLLIN, 0};
            if (::ppoll(&p, 1, &wait, nullptr) > 0) return false;  // stopping
        }
        // Reading the table costs more than an answer: look every 32 answers,
        // which the threshold must leave room for.
        while (options_.holdWhileQueuedBytes != 0 && sinceLook++ % 32 == 0 &&
               queuedOnPort(options_.replyPort) >= options_.holdWhileQueuedBytes) {
            // With the count back at zero the loop condition reads the table again after the
            // pause, so the hold lasts until the queue is below the threshold. After that the next
            // 31 terminals pass without a look.
            sinceLook = 0;
            const timespec wait{0, 100 * 1000};
            pollfd p{stopFd_, POLLIN, 0};
            if (::ppoll(&p, 1, &wait, nullptr) > 0) return false;
        }
        for (int c = 0; c < t.copies; ++c) {
            // A datagram that cannot be sent is neither retried nor counted in repliesSent_.
            if (::sendto(replyFds_[terminalFd_[i]], replies_[i].data(), replies_[i].size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0) {
                // Taken before the lock, so that waiting for the mutex does not distort the time.
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard lock(mutex_);
                ++repliesSent_;
                lastReplyAt_ = now;
            }
        }
    }
    return true;
}

}  // namespace vyn::test

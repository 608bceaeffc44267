/*
 * Answers a discovery request inside the sendto() call that carries it. start() does the work that
 * can fail in advance: it parses the addresses, binds the sockets and builds the reply bytes into
 * vectors that share the terminal's index. It then publishes the object in g_active, where the
 * wrapper at the end finds it after passing a request on. answer() walks the vectors on the
 * sender's thread, so the object must outlive any send in progress.
 */
#include "replies_in_request.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

// With --wrap=sendto the linker resolves this name to the real function. Calling sendto() inside
// the wrapper would enter the wrapper again.
extern "C" ssize_t __real_sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *to,
                                 socklen_t toLength);

namespace vyn::test {
namespace {

constexpr std::uint16_t kRequestPort = 65004;
constexpr std::uint16_t kReplyPort = 65003;

std::atomic<RepliesInRequest *> g_active{nullptr};

bool parse(const std::string &text, in_addr *out) {
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

RepliesInRequest::RepliesInRequest(std::vector<vyn::test::IpTerminal> terminals,
                                   std::string replyTo)
    : terminals_(std::move(terminals)), replyToText_(std::move(replyTo)) {}

RepliesInRequest::~RepliesInRequest() {
    RepliesInRequest *self = this;
    // Withdraws the object only if it is the active one, so destroying one whose start() failed
    // leaves another in service. The exchange overwrites its first argument on a mismatch, hence
    // the local copy of this.
    g_active.compare_exchange_strong(self, nullptr);
    for (int fd : fds_) ::close(fd);
}

bool RepliesInRequest::start(std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    if (started_) return fail("already started");
    replyTo_.sin_family = AF_INET;
    replyTo_.sin_port = htons(kReplyPort);
    if (!parse(replyToText_, &replyTo_.sin_addr)) return fail("bad address " + replyToText_);
    std::map<std::uint32_t, int> bySource;
    for (const vyn::test::IpTerminal &t : terminals_) {
        if (t.delay.count() != 0 || t.silent)
            return fail("terminal " + t.name.substr(0, 20) + ": delays and silence are not played");
        in_addr source{}, network{};
        if (!parse(t.source, &source)) return fail("bad source " + t.source);
        if (!t.network.empty() && !parse(t.network, &network))
            return fail("bad network " + t.network);
        networks_.push_back(network);
        auto known = bySource.find(source.s_addr);
        if (known == bySource.end()) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
            // Stored before bind(), so the destructor closes the descriptor even if binding fails.
            fds_.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr = source;
            if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                return fail("bind " + t.source + ": " + std::strerror(errno));
            known = bySource.emplace(source.s_addr, fd).first;
        }
        fdOfTerminal_.push_back(known->second);
        replies_.push_back(vyn::test::buildIpReply(t));
    }
    RepliesInRequest *none = nullptr;
    // Comes last because answer() reads the vectors without a lock; they must be complete once the
    // wrapper can see the object.
    if (!g_active.compare_exchange_strong(none, this)) return fail("another one is answering");
    started_ = true;
    return true;
}

void RepliesInRequest::answer(in_addr destination) {
    ++requests_;
    for (std::size_t i = 0; i < terminals_.size(); ++i) {
        // The whole destination address is compared, so a terminal's network is given as the
        // broadcast address, not as a prefix.
        if (networks_[i].s_addr != INADDR_ANY && networks_[i].s_addr != destination.s_addr)
            continue;
        for (int copy = 0; copy < terminals_[i].copies; ++copy) {
            const ssize_t n =
                ::sendto(fdOfTerminal_[i], replies_[i].data(), replies_[i].size(), 0,
                         reinterpret_cast<const sockaddr *>(&replyTo_), sizeof replyTo_);
            if (n == static_cast<ssize_t>(replies_[i].size()))
                ++sent_;
            else
                ++failed_;
        }
    }
}

}  // namespace vyn::test

// The request goes out first, exactly as the code under test sent it; the
// answers follow before the call returns. The answers' own sends go to the
// reply port and pass straight through.
extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *to,
                                 socklen_t toLength) {
    const ssize_t sent = __real_sendto(fd, buf, n, flags, to, toLength);
    if (sent < 0 || to == nullptr || toLength < sizeof(sockaddr_in) || to->sa_family != AF_INET)
        return sent;
    sockaddr_in destination{};
    std::memcpy(&destination, to, sizeof destination);
    if (ntohs(destination.sin_port) != vyn::test::kRequestPort) return sent;
    if (vyn::test::RepliesInRequest *r = vyn::test::g_active.load()) {
        // The answers' sends may change errno; the caller must see only what its own send left
        // there.
        const int keptErrno = errno;
        r->answer(destination.sin_addr);
        errno = keptErrno;
    }
    return sent;
}

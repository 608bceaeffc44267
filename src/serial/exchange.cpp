// The serial name exchange shared by the library and the doctor.
#include "serial/exchange.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

namespace vyn::serial {
namespace {

// Carries out the steps of a name exchange: a timed wait on a descriptor, the line settings, the
// request and the name cut from the reply. sendRequest waits and writes only through the
// ExchangeIo it is given, so it runs over these real calls or another implementation. The line is
// set before the request goes out.
class SystemExchangeIo final : public ExchangeIo {
  public:
    int wait(int fd, bool forWrite, long timeoutUs, bool *ready) override {
        return waitPort(fd, forWrite, timeoutUs, ready);
    }
    ssize_t read(int fd, void *buf, size_t n) override { return ::read(fd, buf, n); }
    ssize_t write(int fd, const void *buf, size_t n) override { return ::write(fd, buf, n); }
};

}  // namespace

int waitPort(int fd, bool forWrite, long timeoutUs, bool *ready) {
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>((forWrite ? POLLOUT : POLLIN) | POLLPRI);
    timespec ts{};
    ts.tv_sec = timeoutUs / 1000000;
    ts.tv_nsec = (timeoutUs % 1000000) * 1000;
    *ready = false;
    int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n <= 0) return n;
    // ppoll counts a descriptor that is not open as an event, so n is positive here; it is turned
    // into a failure with EBADF, as select would report it.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // A hang-up or error counts as readable, so that the caller goes on to the read and learns the
    // outcome there.
    const short readSet = POLLIN | POLLHUP | POLLERR;
    const short writeSet = POLLOUT | POLLERR;
    *ready = (p.revents & (forWrite ? writeSet : readSet)) != 0;
    return n;
}

ExchangeIo &systemExchangeIo() {
    static SystemExchangeIo io;
    return io;
}

void setQueryLine(termios &settings) {
    // Assigned whole rather than merged, so parity, hardware flow control and HUPCL flags found on
    // the port are dropped.
    settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // glibc keeps the speeds in fields of their own as well; these calls only
    // set those and leave c_cflag at the value above.
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
}

SendOutcome sendRequest(ExchangeIo &io, int fd) {
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        bool writable = false;
        const int r = io.wait(fd, true, kSendWaitUs, &writable);
        if (r < 0) return {true, r, errno};
        if (!writable) continue;
        const ssize_t w = io.write(fd, kRequest, kRequestSize);
        if (w > 0) break;
        // A write that fails on an earlier attempt, or takes 0 bytes, leads to another wait.
        if (w < 0 && attempt == kSendAttempts) return {true, static_cast<long>(w), errno};
    }
    return {};
}

std::string extractCompanionName(std::string_view reply) {
    auto nul = reply.find('\0');
    if (nul != std::string_view::npos) reply = reply.substr(0, nul);
    std::string text;
    text.reserve(reply.size());
    for (char c : reply)
        if (c != '\r') text.push_back(c);
    std::string name;
    name.reserve(text.size());
    for (char c : text)
        if (c != '\n') name.push_back(c);
    // Line ends are already gone, so "\r\nAB1\r\nOK\r\n" is "AB1OK" here and gives "AB1"; without
    // "OK" the whole text is the name.
    auto ok = name.find("OK");
    if (ok != std::string::npos) name.resize(ok);
    return name;
}

}  // namespace vyn::serial

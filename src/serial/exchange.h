// The serial name exchange as the library and the doctor both run it: the
// line settings, the request, the send attempts and receive passes with their
// waits, and the name taken from the reply. It stands on the C library alone
// (no log, no other part of the library), so that a tool may build it in
// without taking anything else of the library's internals.
// Internal: nothing here is exported.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vyn::serial {

inline constexpr char kRequest[] = "ATI\r";
inline constexpr std::size_t kRequestSize = sizeof kRequest - 1;
inline constexpr int kSendAttempts = 3;
inline constexpr long kSendWaitUs = 10000;
inline constexpr int kReceivePasses = 4;
inline constexpr long kReceiveWaitUs = 50000;
// Room for the reply and its NUL: at most 255 bytes are read.
inline constexpr std::size_t kReplyBuffer = 256;

// The calls an exchange makes on an open port; each reports like the system
// call it stands for (negative, errno set, on failure).
class ExchangeIo {
  public:
    virtual ~ExchangeIo() = default;
    // Waits at most timeoutUs for fd to become writable (forWrite) or readable,
    // watching its exceptional conditions too. Like select: negative on
    // failure, 0 when the time ran out, positive when something happened;
    // *ready then tells whether the direction asked for is ready.
    virtual int wait(int fd, bool forWrite, long timeoutUs, bool *ready) = 0;
    virtual ssize_t read(int fd, void *buf, size_t n) = 0;
    virtual ssize_t write(int fd, const void *buf, size_t n) = 0;
};

// ExchangeIo::wait on the real descriptor. ppoll rather than select: an
// fd_set cannot hold a descriptor at or above FD_SETSIZE, and a host with many
// files open (or a search holding dozens of ports) may well hand us one. The
// event masks are those select maps its read, write and exception sets to on
// Linux.
int waitPort(int fd, bool forWrite, long timeoutUs, bool *ready);

// The real calls (waitPort, read(2), write(2)). Stateless, shared by every
// thread.
ExchangeIo &systemExchangeIo();

// settings made 115200 baud, 8 data bits, raw, one byte at a time, receiver
// on and modem lines ignored; the other members stay as they are.
void setQueryLine(termios &settings);

// The request's send: up to kSendAttempts waits of kSendWaitUs for room, one
// write per room found, done at the first byte taken. failed with the
// failing result and its errno when a wait fails, or the last attempt's
// write does; a request no attempt could write is not a failure (the reply
// passes still run).
struct SendOutcome {
    bool failed = false;
    long result = 0;
    int error = 0;
};
SendOutcome sendRequest(ExchangeIo &io, int fd);

// What the receive passes gathered: the text (NUL-terminated), its size, and
// the result and errno of the last wait or read.
struct Reply {
    char text[kReplyBuffer] = {};
    std::size_t received = 0;
    long last = 0;
    int lastErrno = 0;
};

// Up to kReceivePasses waits of kReceiveWaitUs, each followed by a read into
// the room left when the port is readable; a failed wait or read other than
// EAGAIN ends them, and so does "OK" in a reply of 3 bytes or more.
// chunkRead(reply) is called after every read that gave bytes.
template <class ChunkRead>
void collectReply(ExchangeIo &io, int fd, Reply &reply, ChunkRead chunkRead) {
    for (int pass = 0; pass < kReceivePasses; ++pass) {
        bool readable = false;
        const int r = io.wait(fd, false, kReceiveWaitUs, &readable);
        reply.last = r;
        reply.lastErrno = errno;
        if (r < 0) break;
        if (!readable) continue;
        const ssize_t got =
            io.read(fd, reply.text + reply.received, kReplyBuffer - 1 - reply.received);
        reply.last = static_cast<long>(got);
        reply.lastErrno = errno;
        if (got < 0) {
            if (reply.lastErrno == EAGAIN) continue;
            break;
        }
        reply.received += static_cast<std::size_t>(got);
        chunkRead(static_cast<const Reply &>(reply));
        if (reply.received >= 3 && std::strstr(reply.text, "OK")) break;
    }
}

// The name taken from a reply's text: every CR removed, then every LF, then
// the text cut before the first "OK". Stops at the first NUL byte.
std::string extractCompanionName(std::string_view reply);

}  // namespace vyn::serial

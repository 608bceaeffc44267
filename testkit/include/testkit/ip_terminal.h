// Simulated IP terminals: they listen for the discovery request on UDP 65004
// and answer each one from an address of their own (terminals may share one),
// with a configurable reply, well formed or broken on purpose. One simulator
// plays any number of terminals on any number of networks: a terminal given
// a network answers only the requests sent to that network's broadcast
// address, and the answers to one request can be spread evenly over a time,
// as a site's terminals answer. Independent of libVynUtilities (it
// builds its own frames and TLV stream), so it can judge the library from the
// outside. Usable in-process (a background thread per simulator) or through
// the vyn-terminal-sim executable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {

// Ways a reply can be broken. The MAC length and an oversize name are set
// through IpTerminal's fields instead.
enum class IpFault {
    None,
    LengthPlusOne,    // length field one more than the payload
    LengthMinusOne,   // length field one less than the payload
    EmptyFrame,       // a 6-byte datagram with length 0
    WrongMarker,      // marker bytes 01 00
    WrongRootTag,     // root tag 2
    NestedOneLevel,   // name and MAC hang below a child of the root
    NoName,           // only the MAC element
    TruncatedStream,  // the stream lacks its last bytes (up and end markers),
                      // with a length field that matches what is sent
};

// Parses "wrong-length", "short-length", "empty", "wrong-marker", "wrong-root",
// "nested", "no-name", "truncated", "none". False for anything else.
bool parseIpFault(const std::string &text, IpFault *out);

struct IpTerminal {
    std::string name = "T1";
    bool nameWithNul = true;  // the name element carries a terminating NUL
    bool sendMac = true;
    std::vector<unsigned char> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};  // any length
    std::string source = "198.51.100.10";  // the reply's source address
    std::chrono::milliseconds delay{0};    // after the request, before the reply
    bool silent = false;                   // receives, never answers
    int copies = 1;                        // the same reply sent this many times
    IpFault fault = IpFault::None;
    // The broadcast address of the terminal's network: it answers only the
    // requests sent there. Empty: every request.
    std::string network;
};

// The reply datagram the terminal sends.
std::vector<unsigned char> buildIpReply(const IpTerminal &t);

struct ReceivedRequest {
    std::vector<unsigned char> bytes;  // as received, whole
    std::string from;                  // source address, dotted
    std::uint16_t fromPort = 0;
    std::string to;                            // the address the request was sent to, dotted
    std::chrono::steady_clock::time_point at;  // when the simulator read it
    // When the kernel received it (SO_TIMESTAMPNS, realtime clock): free of the
    // simulator thread's scheduling delay, so gaps between requests are exact.
    std::chrono::nanoseconds arrived{0};
};

struct IpSimOptions {
    std::vector<IpTerminal> terminals;
    std::string listenAddress = "0.0.0.0";
    std::uint16_t listenPort = 65004;
    std::uint16_t replyPort = 65003;  // replies go to the request's source address, this port
    // The answers to one request go out evenly over this time after it (the
    // k-th of n at k x spread / n, on top of each terminal's delay).
    std::chrono::microseconds spread{0};
    // When not 0: an answer is held back while the receive queues of the
    // sockets bound to replyPort in this network namespace hold this many
    // bytes or more (as /proc/net/udp counts them), so that a reader kept from
    // running by a busy machine never loses an answer to a full buffer. The
    // queues are looked at every 32 answers: leave room for 32 more.
    std::size_t holdWhileQueuedBytes = 0;
};

class IpSimulator {
  public:
    explicit IpSimulator(IpSimOptions options);
    ~IpSimulator();
    IpSimulator(const IpSimulator &) = delete;
    IpSimulator &operator=(const IpSimulator &) = delete;

    // Binds the listening socket and every terminal's reply socket, then
    // answers on a background thread. Once it returns true, every request is
    // received. False (with a reason) when a socket cannot be set up.
    bool start(std::string *error = nullptr);
    // Stops answering and closes every socket; also done by the destructor.
    void stop();

    // Called on the simulator's thread for every request, before the replies.
    void setOnRequest(std::function<void(const ReceivedRequest &)> callback);

    std::vector<ReceivedRequest> requests() const;
    // Waits until n requests have been received; false when the time ran out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until n requests have been answered (every reply of theirs sent).
    bool waitForAnswered(std::size_t n, std::chrono::milliseconds timeout) const;
    // Number of reply datagrams sent so far, and when the last one went out.
    std::size_t repliesSent() const;
    std::chrono::steady_clock::time_point lastReplyAt() const;

  private:
    void run();
    bool answer(const ReceivedRequest &request);  // false when stopped meanwhile

    IpSimOptions options_;
    int listenFd_ = -1;
    int stopFd_ = -1;                      // eventfd: wakes the thread to stop
    std::vector<int> replyFds_;            // one per distinct source address
    std::vector<std::size_t> terminalFd_;  // index into replyFds_, per terminal
    std::vector<std::vector<unsigned char>> replies_;
    std::thread thread_;
    std::function<void(const ReceivedRequest &)> onRequest_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    std::size_t answered_ = 0;
    std::size_t repliesSent_ = 0;
    std::chrono::steady_clock::time_point lastReplyAt_{};
};

}  // namespace vyn::test

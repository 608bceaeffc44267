// Terminals that answer the search's discovery request before the search's
// own sendto() of it returns, from sockets of the test: every answer is then
// waiting in the search's reply socket before its pause after the request
// begins, whatever the machine's load. A test whose result depends on a whole
// burst of answers landing in the search's slots (one slot per datagram, none
// lost to a wait that timed out) asserts the search's behaviour, not how soon
// a simulator thread got to run.
//
// The test binary is linked with -Wl,--wrap=sendto: every datagram sent to the
// discovery request port (65004) while a RepliesInRequest is alive is answered
// inside that call by every terminal whose network matches the request's
// destination, in the order given (copies one after another). Loopback hands a
// datagram to the receiving socket within the sender's own call (the kernel
// delivers it in the sender's context as it leaves the send), so the answers
// are queued in that order. Delays are not played: a terminal with one, or a
// silent one, is refused by start().
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/ip_terminal.h"

namespace vyn::test {

class RepliesInRequest {
  public:
    // replyTo: where the answers go (the search's reply socket is bound to
    // every address of the namespace on 65003); the sandbox's v0 address.
    explicit RepliesInRequest(std::vector<vyn::test::IpTerminal> terminals,
                              std::string replyTo = "198.51.100.1");
    ~RepliesInRequest();
    RepliesInRequest(const RepliesInRequest &) = delete;
    RepliesInRequest &operator=(const RepliesInRequest &) = delete;

    // Binds one socket per distinct source address and starts answering. At
    // most one RepliesInRequest answers at a time.
    bool start(std::string *error);

    // Requests answered so far, and the datagrams sent for them (every send
    // was whole; a failed one is counted in failedSends()).
    std::size_t requestsAnswered() const { return requests_.load(); }
    std::size_t repliesSent() const { return sent_.load(); }
    std::size_t failedSends() const { return failed_.load(); }

    // Called by the sendto() wrapper, on the sender's thread.
    void answer(in_addr destination);

  private:
    std::vector<vyn::test::IpTerminal> terminals_;
    std::vector<std::vector<unsigned char>> replies_;
    std::vector<int> fdOfTerminal_;
    std::vector<int> fds_;
    std::vector<in_addr> networks_;  // INADDR_ANY: every request
    sockaddr_in replyTo_{};
    std::string replyToText_;
    bool started_ = false;
    std::atomic<std::size_t> requests_{0}, sent_{0}, failed_{0};
};

}  // namespace vyn::test

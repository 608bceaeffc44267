// Simulated serial terminals: each answers every "ATI\r" with its name and
// "OK", as the library's name query expects, or with one of the faults a real
// line shows. One engine for vyn-terminal-sim (a PTY of its own), the
// testbed's and the tools' tests' terminals (umockdev's masters, many in one
// thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "testkit/pty.h"

namespace vyn::test {

enum class SerialFault {
    None,
    NoOk,     // the name without the closing "OK"
    OnlyOk,   // "OK" without a name
    Split,    // the name, then "OK" 40 ms later
    Garbage,  // bytes that are neither a name nor "OK"
    Nul,      // a NUL byte inside the name
};
bool parseSerialFault(const std::string &text, SerialFault *out);

struct SerialSimOptions {
    std::string name = "T1";
    std::chrono::milliseconds delay{0};  // after the request, before the reply
    bool silent = false;                 // read requests, never answer
    SerialFault fault = SerialFault::None;
};

// The bytes the terminal sends for one request (the Split fault's second
// part is separate).
std::string serialReply(const SerialSimOptions &o);

// Plays any number of terminals, one per PTY master, in the calling thread.
// The masters are borrowed (umockdev's belong to its testbed and must never
// be closed here); a peer of each slave is held open (openPeer) while the
// player lives. A terminal's delay and a split reply hold the whole player,
// which only the single terminal of the command line asks for.
class SerialPlayer {
  public:
    SerialPlayer() = default;
    ~SerialPlayer();
    SerialPlayer(const SerialPlayer &) = delete;
    SerialPlayer &operator=(const SerialPlayer &) = delete;

    // A terminal on master; speed 0 keeps the line's speed. False with error
    // set when the slave cannot be held.
    bool add(int master, SerialSimOptions options, speed_t speed, std::string *error);
    // Serves requests until stopFd becomes readable or `requests` requests
    // (0: no limit) have been answered.
    void serve(int stopFd, std::size_t requests);
    std::size_t answered() const { return answered_.load(); }

  private:
    struct Port {
        int master = -1;
        int peer = -1;
        SerialSimOptions options;
        std::string pending;
    };
    void answer(const Port &port);
    std::vector<Port> ports_;
    std::atomic<std::size_t> answered_{0};
};

// vyn-terminal-sim's terminal: a PTY of its own.
class SerialSimulator {
  public:
    explicit SerialSimulator(SerialSimOptions options) : options_(std::move(options)) {}
    SerialSimulator(const SerialSimulator &) = delete;
    SerialSimulator &operator=(const SerialSimulator &) = delete;

    // Opens the PTY. False with error set when it cannot.
    bool open(std::string *error);
    // Path of the PTY's slave, for the host to open (e.g. /dev/pts/3).
    const std::string &path() const { return path_; }
    void serve(int stopFd, std::size_t requests) { player_.serve(stopFd, requests); }
    std::size_t answered() const { return player_.answered(); }

  private:
    // closed after the player has let go of the slave it holds
    struct Master {
        int fd = -1;
        ~Master();
    };
    SerialSimOptions options_;
    Master master_;
    SerialPlayer player_;
    std::string path_;
};

// Terminals on masters that belong to someone else (a umockdev testbed),
// answered by a thread of their own until destroyed.
struct SerialPort {
    int master = -1;
    SerialSimOptions options;
};
class SerialTerminals {
  public:
    explicit SerialTerminals(std::vector<SerialPort> ports);  // throws std::runtime_error
    ~SerialTerminals();
    SerialTerminals(const SerialTerminals &) = delete;
    SerialTerminals &operator=(const SerialTerminals &) = delete;
    std::size_t answered() const { return player_.answered(); }

  private:
    SerialPlayer player_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace vyn::test

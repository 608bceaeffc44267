// A simulated serial terminal on a PTY of its own: it answers every "ATI\r"
// with its name and "OK", as the library's name query expects, or with one of
// the faults a real line shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace termsim {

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

class SerialSimulator {
  public:
    explicit SerialSimulator(SerialSimOptions options) : options_(std::move(options)) {}
    ~SerialSimulator();
    SerialSimulator(const SerialSimulator &) = delete;
    SerialSimulator &operator=(const SerialSimulator &) = delete;

    // Opens the PTY. False with error set when it cannot.
    bool open(std::string *error);
    // Path of the PTY's slave, for the host to open (e.g. /dev/pts/3).
    const std::string &path() const { return path_; }
    // Serves requests until stopFd becomes readable or `requests` requests
    // (0: no limit) have been answered.
    void serve(int stopFd, std::size_t requests);
    std::size_t answered() const { return answered_.load(); }

  private:
    void answer();
    SerialSimOptions options_;
    int master_ = -1;
    int peer_ = -1;  // keeps the slave open between the host's opens
    std::string path_;
    std::string pending_;
    std::atomic<std::size_t> answered_{0};
};

}  // namespace termsim

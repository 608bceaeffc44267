// Simulated terminals for the demo and the tools' tests, played in threads of
// the process that owns the umockdev testbed and the sandbox's network.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::demo {

// Terminals behind serial ports: each answers every "ATI\r" with its name and
// "OK". The masters belong to the testbed (never closed here); a peer of each
// slave is held open so the master does not see a hang-up between the opens
// of the host.
struct SerialTerminalSetup {
    int masterFd = -1;
    std::string name;
};
class SerialTerminals {
  public:
    explicit SerialTerminals(std::vector<SerialTerminalSetup> setups);  // throws
    ~SerialTerminals();
    SerialTerminals(const SerialTerminals &) = delete;
    SerialTerminals &operator=(const SerialTerminals &) = delete;
    int requestsAnswered() const { return answered_.load(); }

  private:
    void run();
    struct Port {
        SerialTerminalSetup setup;
        int peer = -1;
        std::string pending;
    };
    std::vector<Port> ports_;
    int stop_[2] = {-1, -1};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Terminals on the sandbox's network: one socket on UDP 65004 takes the
// discovery requests, and each terminal replies from a socket bound to an
// address of its own (on lo), to the request's source address, port 65003.
struct IpTerminalSetup {
    std::string address;  // e.g. 198.51.100.10
    std::string name;
    std::array<uint8_t, 6> mac{};
};
class IpTerminals {
  public:
    explicit IpTerminals(std::vector<IpTerminalSetup> setups);  // throws
    ~IpTerminals();
    IpTerminals(const IpTerminals &) = delete;
    IpTerminals &operator=(const IpTerminals &) = delete;
    int requestsSeen() const { return requests_.load(); }

  private:
    void run();
    std::vector<IpTerminalSetup> setups_;
    std::vector<int> replySockets_;
    std::vector<std::vector<unsigned char>> replies_;
    int requestSocket_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The discovery reply datagram of a terminal: frame header and TLV stream.
std::vector<unsigned char> discoveryReply(const std::string &name,
                                          const std::array<uint8_t, 6> &mac);

}  // namespace vyn::demo

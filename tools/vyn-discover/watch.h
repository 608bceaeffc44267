// vyn-discover watch: a line for each terminal that appears or disappears,
// until SIGINT or SIGTERM. The serial searches follow udev's tty events (USB
// at every one, RS232 at those of a ttyS port, both once at start); the IP
// search runs every interval on a thread of its own, so a slow IP round never
// holds back a USB change.
//
// The core here is pure: a tracker per transport turns rounds into changes
// (the IP ageing included); the loop (watch_loop.cpp) feeds it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "runner.h"

namespace vyn::cli {

using WallClock = std::chrono::system_clock;

struct Change {
    bool added = true;
    Terminal terminal;
    WallClock::time_point seen;  // when the round that showed the change ended
    // IP disappearances: the rounds in a row without an answer; 0 otherwise
    int missedRounds = 0;
};

// An IP terminal is reported gone only after this many rounds in a row
// without its answer: a single lost datagram is no disappearance.
constexpr int kIpMissedRounds = 2;

// What one transport's rounds changed. Terminals are the same when
// transport, port/address and name agree; a change of another field (the
// activated mark) is no change, but the next event carries the new object.
class Tracker {
  public:
    // missLimit: successful rounds in a row without a terminal before it is
    // reported gone (1 for USB and RS232, kIpMissedRounds for IP).
    explicit Tracker(int missLimit = 1) : missLimit_(missLimit < 1 ? 1 : missLimit) {}
    // One round. A failed round (ok false) is no round: it neither ages nor
    // refreshes anything.
    std::vector<Change> feed(bool ok, const std::vector<Terminal> &found,
                             WallClock::time_point seen);
    std::size_t known() const { return known_.size(); }

  private:
    struct Known {
        Terminal terminal;
        int missed = 0;
    };
    int missLimit_;
    std::vector<Known> known_;
};

// "2026-12-26T04:01:02.123Z": UTC, milliseconds, as the events carry it.
std::string isoUtc(WallClock::time_point t);
// "2026-12-26T04:01:02.123Z + usb  T1  ttyACM0  posterm"; an IP
// disappearance ends with "(no answer in 2 rounds)".
std::string formatChange(const Change &c);
nlohmann::json changeJson(const Change &c);

// ---- the loop ----

// udev's tty events as the loop sees them: what a batch of them asks for.
struct TtyBatch {
    bool usb = false;    // any tty event: the USB search
    bool rs232 = false;  // an event of a ttyS port: the RS232 search as well
};
class TtyEvents {
  public:
    virtual ~TtyEvents() = default;
    virtual int fd() const = 0;  // readable when events wait; -1: none will come
    virtual TtyBatch drain() = 0;
};

struct WatchIo {
    // one or more whole lines, written under the loop's output lock
    std::function<void(const std::string &)> write;
    std::function<void(const std::string &)> warn;  // a line for standard error
    std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
};

// Runs until stopFd is readable. events may be null (no udev monitor): the
// USB search then runs every interval, as the IP search does. False when the loop could not
// run (poll failed).
bool watchLoop(Backend &b, const Options &o, int stopFd, TtyEvents *events, const WatchIo &io);

int runWatch(Backend &b, const Options &o);

}  // namespace vyn::cli

// watch's loop: the serial searches on the calling thread, woken by udev's tty
// events; the IP search on a thread of its own, every interval. The library
// allows one IP and one serial search at the same time, never two serial
// ones, which is why USB and RS232 share the calling thread.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "udev_ptr.h"
#include "watch.h"
#include "where.h"

namespace vyn::cli {

namespace {

// Runs watch's rounds on two threads: run starts the IP rounds on a new thread and does the serial
// ones on the caller's. Both go through search, each transport with its own Side, so a Side is
// touched by one thread and needs no lock. outMutex_ guards the output and round_, stopMutex_
// guards stopping_. The backend, options and io are held by reference and must outlive the object.
class Loop {
  public:
    // The interval is in seconds and is rounded to milliseconds: 2.5 becomes 2500. period_ reads
    // options_, so options_ must stay declared before it.
    Loop(Backend &b, const Options &o, const WatchIo &io)
        : backend_(b),
          options_(o),
          io_(io),
          period_(std::chrono::milliseconds(
              static_cast<long long>(std::llround(options_.interval * 1000.0)))) {}

    // Both ways out stop and join the IP thread. The join waits for an IP search already running,
    // as the stop flag is looked at only between searches. An exception from the IP thread is
    // rethrown once the serial rounds have ended.
    bool run(int stopFd, TtyEvents *events) {
        std::exception_ptr ipFailure;
        std::thread ip([&] {
            try {
                ipRounds();
            } catch (...) {
                ipFailure = std::current_exception();
            }
        });
        bool ok = true;
        try {
            ok = serialRounds(stopFd, events);
        } catch (...) {
            stop();
            ip.join();
            throw;
        }
        stop();
        ip.join();
        if (ipFailure) std::rethrow_exception(ipFailure);
        return ok;
    }

  private:
    // lastError is the exit code of the last round's failure, 0 after a success.
    struct Side {
        Tracker tracker;
        int lastError = 0;
    };

    bool serialRounds(int stopFd, TtyEvents *events) {
        // Both serial searches run once before the first wait, since terminals already plugged in
        // cause no event.
        search(Transport::Usb, usb_);
        search(Transport::Rs232, rs232_);
        using clock = std::chrono::steady_clock;
        auto nextUsb = clock::now() + period_;
        const int efd = events ? events->fd() : -1;
        for (;;) {
            // With udev events the wait has no end of its own; without them it lasts until the
            // next USB search is due.
            int timeout = -1;
            if (efd < 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(nextUsb - clock::now());
                // An overdue search must give 0, because poll takes a negative timeout as no
                // limit. A rest below one millisecond also becomes 0, so the loop may turn a few
                // times before the search is due.
                timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
            }
            pollfd fds[2] = {{stopFd, POLLIN, 0}, {efd, POLLIN, 0}};
            int n = poll(fds, efd >= 0 ? 2 : 1, timeout);
            if (n < 0) {
                // The timeout is worked out again from nextUsb, so an interrupted wait does not
                // put off the search.
                if (errno == EINTR) continue;
                return false;
            }
            // Looked at before the events, so a stop wins over another search. The descriptor is
            // not read here, which leaves the signal for runWatch to read.
            if (fds[0].revents & POLLIN) return true;
            if (efd >= 0 && (fds[1].revents & POLLIN)) {
                // every event queued so far: one search for a burst
                TtyBatch batch = events->drain();
                if (batch.usb) search(Transport::Usb, usb_);
                if (batch.rs232) search(Transport::Rs232, rs232_);
            }
            if (efd < 0 && clock::now() >= nextUsb) {
                search(Transport::Usb, usb_);
                // Counted from the end of the search: with a period of 5 s and a search of 1 s,
                // searches start 6 s apart.
                nextUsb = clock::now() + period_;
            }
        }
    }

    void ipRounds() {
        for (;;) {
            {
                // stop may have run before this thread got going; this check then avoids a first
                // search that would delay the join.
                std::lock_guard lock(stopMutex_);
                if (stopping_) return;
            }
            search(Transport::Ip, ip_);
            std::unique_lock lock(stopMutex_);
            // Waits one period with the mutex released. The predicate sees through spurious
            // wake-ups, and a stop ends the wait early.
            if (stopCv_.wait_for(lock, period_, [&] { return stopping_; })) return;
        }
    }

    void stop() {
        {
            std::lock_guard lock(stopMutex_);
            // Set under the mutex, so the change cannot fall between the waiter's test of the flag
            // and its going to sleep, where the notification would be lost.
            stopping_ = true;
        }
        stopCv_.notify_all();
    }

    // One round of one transport: search, describe, filter, compare with the tracker, then report.
    // Only the report holds the output lock, so a slow search on one thread does not hold up the
    // other.
    void search(Transport t, Side &side) {
        SearchOutcome o = runSearch(backend_, t);
        const WallClock::time_point seen = io_.now();
        describeTerminals(o.terminals);
        // Filtered before the tracker sees them, so terminals that --device leaves out cause no
        // events.
        applyDeviceFilter(options_, o.terminals);
        std::vector<Change> changes = side.tracker.feed(o.ok(), o.terminals, seen);
        std::string warning;
        nlohmann::json errors = nlohmann::json::array();
        if (!o.ok()) {
            // said once per kind of failure on standard error, not at every round
            int code = outcomeExitCode(o);
            // Compares exit codes, not messages: a failure with the same code is not warned about
            // again until a round succeeds or fails differently. The JSON errors carry it each
            // time.
            if (code != side.lastError)
                warning =
                    std::string("vyn-discover: ") + transportName(t) + ": " + outcomeMessage(o);
            side.lastError = code;
            errors.push_back(errorJson(transportName(t),
                                       o.gaveUp ? VYN_ERR_BUFFER_TOO_SMALL : o.code, code,
                                       outcomeMessage(o)));
        } else {
            side.lastError = 0;
        }
        // Held from the numbering to the write, so the round numbers rise in the order of the
        // output lines. Both transports share the one counter.
        std::lock_guard lock(outMutex_);
        if (!warning.empty() && io_.warn) io_.warn(warning);
        ++round_;
        if (options_.json) {
            // one envelope per round, whatever it found, so a reader sees every round
            nlohmann::json results = nlohmann::json::array();
            for (const auto &c : changes) results.push_back(changeJson(c));
            auto e = envelope("watch", std::move(results), std::move(errors));
            e["round"] = {{"number", round_}, {"transport", transportName(t)}};
            io_.write(dumpJsonLine(e));
        } else if (!changes.empty()) {
            std::string lines;
            for (const auto &c : changes) lines += formatChange(c) + "\n";
            io_.write(lines);
        }
    }

    Backend &backend_;
    const Options &options_;
    const WatchIo &io_;
    const std::chrono::milliseconds period_;
    Side ip_{Tracker(kIpMissedRounds)}, usb_{Tracker(1)}, rs232_{Tracker(1)};
    std::mutex outMutex_;  // the output's order is the rounds' order
    long long round_ = 0;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};

// A digit must follow the prefix: ttyS0 passes, while ttySAC0, a bare ttyS and null do not.
bool isRs232Port(const char *sysname) {
    return sysname && std::strncmp(sysname, "ttyS", 4) == 0 && sysname[4] >= '0' &&
           sysname[4] <= '9';
}

// fd_ stays -1 unless the monitor was created, filtered and enabled. monitor_ is declared after
// udev_ and is therefore released before it.
class UdevTtyEvents : public TtyEvents {
  public:
    UdevTtyEvents() : udev_(udev_new()) {
        if (udev_) monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
        if (monitor_ &&
            udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "tty", nullptr) >= 0 &&
            udev_monitor_enable_receiving(monitor_.get()) >= 0)
            fd_ = udev_monitor_get_fd(monitor_.get());
    }
    int fd() const override { return fd_; }
    // Needs a working monitor; runWatch passes this object to the loop only when fd() is not
    // negative.
    TtyBatch drain() override {
        TtyBatch b;
        while (udev_device *d = udev_monitor_receive_device(monitor_.get())) {
            b.usb = true;
            // platform ports do not come and go; only their own events are asked about
            if (isRs232Port(udev_device_get_sysname(d))) b.rs232 = true;
            // The caller owns the reference it receives, so it is given back for each event.
            udev_device_unref(d);
        }
        return b;
    }

  private:
    UdevPtr udev_;
    UdevMonitorPtr monitor_;
    int fd_ = -1;
};

// Reports on standard error and, with --json, as an envelope on standard output too, so a program
// reading only that stream learns of the failure. The exit code is returned for the caller to pass
// on.
int fail(const Options &o, const char *why) {
    std::fprintf(stderr, "vyn-discover: watch: %s\n", why);
    if (o.json)
        std::fputs(dumpJsonLine(envelope("watch", nlohmann::json::array(),
                                         {errorJson("system", std::nullopt, kExitInternal, why)}))
                       .c_str(),
                   stdout);
    return kExitInternal;
}

}  // namespace

bool watchLoop(Backend &b, const Options &o, int stopFd, TtyEvents *events, const WatchIo &io) {
    return Loop(b, o, io).run(stopFd, events);
}

int runWatch(Backend &b, const Options &o) {
    // blocked before the IP thread starts, so that it inherits the mask and
    // the signals reach the descriptor only
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return fail(o, "cannot block signals");
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) return fail(o, "cannot create a signal descriptor");
    // Closes the descriptor on every return from here on.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closeSignals{sfd};

    UdevTtyEvents udev;
    if (udev.fd() < 0)
        std::fputs("vyn-discover: no udev monitor; USB terminals are searched every interval\n",
                   stderr);
    // Line buffering lets a reader behind a pipe see each line as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!o.json) std::printf("watching (Ctrl-C to stop)\n");
    WatchIo io;
    io.write = [](const std::string &s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
    io.warn = [](const std::string &s) { std::fprintf(stderr, "%s\n", s.c_str()); };
    if (!watchLoop(b, o, sfd, udev.fd() >= 0 ? &udev : nullptr, io)) return fail(o, "poll failed");
    // Stands in if the read gives no full record; the descriptor is non-blocking, so the read
    // cannot hang. SIGINT gives 130 and SIGTERM 143.
    int signo = SIGINT;
    signalfd_siginfo info{};
    if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        signo = static_cast<int>(info.ssi_signo);
    if (!o.json) std::printf("stopped\n");
    // as a shell reports a command ended by the signal
    return 128 + signo;
}

}  // namespace vyn::cli

#include "watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "udev_ptr.h"
#include "where.h"

namespace vyn::cli {

namespace {

bool sameTerminal(const Terminal &a, const Terminal &b) {
    return a.transport == b.transport && a.address == b.address && a.name == b.name;
}

bool contains(const std::vector<Terminal> &list, const Terminal &t) {
    for (const auto &x : list)
        if (sameTerminal(x, t)) return true;
    return false;
}

}  // namespace

std::vector<Change> diffTerminals(const std::vector<Terminal> &before,
                                  const std::vector<Terminal> &after) {
    std::vector<Change> out;
    for (const auto &t : before)
        if (!contains(after, t)) out.push_back({false, t});
    for (const auto &t : after)
        if (!contains(before, t)) out.push_back({true, t});
    return out;
}

std::string formatChange(const Change &c) {
    const Terminal &t = c.terminal;
    std::string line = c.added ? "+ " : "- ";
    line += transportName(t.transport);
    line += "  " + printable(t.name) + "  " + printable(t.address);
    const std::string &extra = t.transport == Transport::Ip ? t.mac : t.alias;
    if (!extra.empty()) line += "  " + printable(extra);
    if (t.activated) line += "  (activated)";
    return line;
}

nlohmann::json changeJson(const Change &c) {
    return {{"event", c.added ? "appeared" : "disappeared"}, {"terminal", toJson(c.terminal)}};
}

namespace {

class Watcher {
  public:
    Watcher(Backend &b, const Options &o) : backend_(b), options_(o) {}

    int run() {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
        if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return fail("cannot block signals");
        int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sfd < 0) return fail("cannot create a signal descriptor");
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closeSignals{sfd};

        UdevPtr udev(udev_new());
        UdevMonitorPtr monitor;
        if (udev) monitor.reset(udev_monitor_new_from_netlink(udev.get(), "udev"));
        int mfd = -1;
        if (monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) >= 0 &&
            udev_monitor_enable_receiving(monitor.get()) >= 0)
            mfd = udev_monitor_get_fd(monitor.get());
        else
            std::fputs(
                "vyn-discover: no udev monitor; USB terminals are searched with every IP search\n",
                stderr);

        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        if (!options_.json) std::printf("watching (Ctrl-C to stop)\n");
        searchUsb();
        searchIp();
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::milliseconds(
            static_cast<long long>(std::llround(options_.interval * 1000.0)));
        auto nextIp = clock::now() + period;
        int signo = SIGINT;
        for (;;) {
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextIp - clock::now());
            int timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count());
            pollfd fds[2] = {{sfd, POLLIN, 0}, {mfd, POLLIN, 0}};
            int n = poll(fds, mfd >= 0 ? 2 : 1, timeout);
            if (n < 0 && errno != EINTR) return fail("poll failed");
            if (n > 0 && (fds[0].revents & POLLIN)) {
                signalfd_siginfo info{};
                if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    signo = static_cast<int>(info.ssi_signo);
                break;
            }
            if (n > 0 && mfd >= 0 && (fds[1].revents & POLLIN)) {
                // one search for a burst of events
                while (udev_device *d = udev_monitor_receive_device(monitor.get()))
                    udev_device_unref(d);
                searchUsb();
            }
            if (clock::now() >= nextIp) {
                if (mfd < 0) searchUsb();
                searchIp();
                nextIp = clock::now() + period;
            }
        }
        if (!options_.json) std::printf("stopped\n");
        // as a shell reports a command ended by the signal
        return 128 + signo;
    }

  private:
    int fail(const char *why) {
        std::fprintf(stderr, "vyn-discover: watch: %s\n", why);
        if (options_.json)
            std::fputs(
                dumpJsonLine(envelope("watch", nlohmann::json::array(),
                                      {errorJson("system", std::nullopt, kExitInternal, why)}))
                    .c_str(),
                stdout);
        return kExitInternal;
    }

    void searchIp() { update(runSearch(backend_, Transport::Ip), ip_, ipError_); }
    void searchUsb() { update(runSearch(backend_, Transport::Usb), usb_, usbError_); }

    // One round: a search and what it changed; with --json one envelope per
    // round, whatever it found, so a reader sees every round.
    void update(SearchOutcome o, std::vector<Terminal> &known, int &lastError) {
        ++round_;
        describeTerminals(o.terminals);
        applyDeviceFilter(options_, o.terminals);
        nlohmann::json events = nlohmann::json::array();
        nlohmann::json errors = nlohmann::json::array();
        if (!o.ok()) {
            // said once per kind of failure on standard error, not at every round
            int code = outcomeExitCode(o);
            if (code != lastError)
                std::fprintf(stderr, "vyn-discover: %s: %s\n", transportName(o.transport),
                             outcomeMessage(o).c_str());
            lastError = code;
            errors.push_back(errorJson(transportName(o.transport),
                                       o.gaveUp ? VYN_ERR_BUFFER_TOO_SMALL : o.code, code,
                                       outcomeMessage(o)));
        } else {
            lastError = 0;
            for (const auto &c : diffTerminals(known, o.terminals)) {
                if (options_.json)
                    events.push_back(changeJson(c));
                else
                    std::printf("%s\n", formatChange(c).c_str());
            }
            known = o.terminals;
        }
        if (options_.json) {
            auto e = envelope("watch", std::move(events), std::move(errors));
            e["round"] = {{"number", round_}, {"transport", transportName(o.transport)}};
            std::fputs(dumpJsonLine(e).c_str(), stdout);
        }
    }

    Backend &backend_;
    const Options &options_;
    std::vector<Terminal> ip_, usb_;
    int ipError_ = 0, usbError_ = 0;
    long long round_ = 0;
};

}  // namespace

int runWatch(Backend &b, const Options &o) { return Watcher(b, o).run(); }

}  // namespace vyn::cli

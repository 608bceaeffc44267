// watch's core (rounds in, changes out; the IP ageing) and its loop against a
// scripted library: the serial side is not held by an IP round.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cli_test_terminals.h"
#include "watch.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using vyn::test::ipTerm;
using vyn::test::serialTerm;

namespace {

// Tests watch from the inside out. Scripted rounds go into a Tracker, and the changes that come
// out are compared as short texts; single changes are then checked as text and JSON. For the loop,
// LoopRun runs watchLoop on a thread, ScriptedBackend answers its searches, PipeEvents supplies
// the tty events, and the lines written are collected as parsed JSON. The loop tests wait for
// envelopes instead of sleeping. They declare the backend, the events and the captured variables
// before the LoopRun, whose destructor joins the thread before those go away.
WallClock::time_point at(long long ms) {
    return WallClock::time_point(std::chrono::milliseconds(ms));
}

// "+A -B/2": what a round's changes say, in order (/n: missed rounds).
std::string said(const std::vector<Change> &changes) {
    std::string s;
    for (const auto &c : changes) {
        if (!s.empty()) s += ' ';
        s += (c.added ? "+" : "-") + c.terminal.name;
        // A zero count is left out, so a serial removal reads -K and an IP one -A/2.
        if (c.missedRounds) s += "/" + std::to_string(c.missedRounds);
    }
    return s;
}

struct Round {
    const char *found;  // one letter per terminal; nullptr: the round failed
    const char *expect;
};
struct TrackerCase {
    const char *what;
    Transport transport;
    std::vector<Round> rounds;
};

TEST(WatchTracker, RoundsBecomeChanges) {
    const Transport ip = Transport::Ip, usb = Transport::Usb, rs = Transport::Rs232;
    // In "one round each way", A answers, then B alone gives +B and A's first miss, then B again
    // gives A's second miss and so -A/2.
    const std::vector<TrackerCase> cases = {
        {"ip: appears at its first answer", ip, {{"", ""}, {"A", "+A"}, {"A", ""}}},
        {"ip: gone after two rounds without an answer", ip, {{"A", "+A"}, {"", ""}, {"", "-A/2"}}},
        {"ip: an answer in between starts the count again",
         ip,
         {{"A", "+A"}, {"", ""}, {"A", ""}, {"", ""}, {"", "-A/2"}}},
        {"ip: a failed round is no round (neither a miss nor an answer)",
         ip,
         {{"AB", "+A +B"}, {"B", ""}, {nullptr, ""}, {nullptr, ""}, {"B", "-A/2"}}},
        {"ip: a failed round does not refresh either",
         ip,
         {{"A", "+A"}, {"", ""}, {nullptr, ""}, {"", "-A/2"}}},
        {"ip: nothing before the first successful round", ip, {{nullptr, ""}, {"A", "+A"}}},
        {"ip: one round each way", ip, {{"A", "+A"}, {"B", "+B"}, {"B", "-A/2"}}},
        {"ip: back after it went", ip, {{"A", "+A"}, {"", ""}, {"", "-A/2"}, {"A", "+A"}}},
        {"ip: an answer twice in one round is one terminal", ip, {{"AA", "+A"}, {"A", ""}}},
        {"usb: gone at the first search without it", usb, {{"K", "+K"}, {"", "-K"}}},
        {"usb: gone first, then come", usb, {{"K", "+K"}, {"L", "-K +L"}}},
        {"usb: a failed search changes nothing", usb, {{"K", "+K"}, {nullptr, ""}, {"K", ""}}},
        {"rs232: as usb", rs, {{"", ""}, {"R", "+R"}, {"R", ""}, {"", "-R"}}},
    };
    for (const auto &c : cases) {
        // For the serial transports one successful search without a terminal removes it; an IP
        // terminal has to miss several.
        Tracker tracker(c.transport == ip ? kIpMissedRounds : 1);
        int n = 0;
        for (const auto &r : c.rounds) {
            std::vector<Terminal> found;
            // A failed round also gets an empty list; only feed's first argument tells it from a
            // round that found nothing.
            for (const char *p = r.found ? r.found : ""; *p; ++p) {
                std::string name(1, *p);
                found.push_back(c.transport == ip ? ipTerm(name, "198.51.100." + std::to_string(*p))
                                                  : serialTerm(c.transport, name, "tty" + name));
            }
            EXPECT_EQ(said(tracker.feed(r.found != nullptr, found, at(n))), r.expect)
                << c.what << ", round " << n + 1;
            ++n;
        }
    }
}

TEST(WatchTracker, TheSameTerminalAndWhatItsEventsCarry) {
    Terminal a = ipTerm("A", "198.51.100.10"), b = ipTerm("B", "198.51.100.11");
    Terminal aMarked = a;
    aMarked.activated = true;
    Tracker ip(kIpMissedRounds);
    EXPECT_EQ(said(ip.feed(true, {a, b}, at(1))), "+A +B");
    // the activated mark alone is no change, but the later event carries it
    EXPECT_EQ(said(ip.feed(true, {aMarked, b}, at(2))), "");
    EXPECT_EQ(said(ip.feed(true, {}, at(3))), "");
    auto gone = ip.feed(true, {}, at(4));
    ASSERT_EQ(said(gone), "-A/2 -B/2");
    // The event carries the copy from round 2, the last one found, while seen is the time of the
    // round that dropped it: 4, not 2.
    EXPECT_TRUE(gone[0].terminal.activated);
    EXPECT_EQ(gone[0].seen, at(4));
    EXPECT_EQ(ip.known(), 0u);

    Tracker usb;
    Terminal u = serialTerm(Transport::Usb, "K", "ttyACM0", "posterm");
    EXPECT_EQ(said(usb.feed(true, {u}, at(1))), "+K");
    // the same name on another port is another terminal
    auto moved = usb.feed(true, {serialTerm(Transport::Usb, "K", "ttyACM1")}, at(2));
    // One search gives both changes, the removal first. The default tracker drops a terminal at
    // its first miss and reports missedRounds as 0, not 1.
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].terminal.address, "ttyACM0");
    EXPECT_FALSE(moved[0].added);
    EXPECT_EQ(moved[0].missedRounds, 0);
    EXPECT_EQ(moved[1].terminal.address, "ttyACM1");
}

TEST(WatchFormat, TextAndJsonOfAChange) {
    // 2026-12-26T04:01:02.123Z
    const auto seen = at(1798257662123LL);
    EXPECT_EQ(isoUtc(seen), "2026-12-26T04:01:02.123Z");
    EXPECT_EQ(isoUtc(at(0)), "1970-01-01T00:00:00.000Z");
    // Times before the epoch must round down: cutting -1 ms toward zero would give second 0 with a
    // negative rest.
    EXPECT_EQ(isoUtc(at(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(isoUtc(WallClock::time_point(std::chrono::microseconds(1999999))),
              "1970-01-01T00:00:01.999Z");

    Change plugged{true, serialTerm(Transport::Usb, "K", "ttyACM0", "posterm"), seen, 0};
    EXPECT_EQ(formatChange(plugged), "2026-12-26T04:01:02.123Z + usb  K  ttyACM0  posterm");
    auto j = changeJson(plugged);
    EXPECT_EQ(j["event"], "appeared");
    EXPECT_EQ(j["seen"], "2026-12-26T04:01:02.123Z");
    EXPECT_EQ(j["terminal"], toJson(plugged.terminal));
    EXPECT_FALSE(j.contains("missedRounds"));

    Change silent{false, ipTerm("B", "198.51.100.11", true), seen, 2};
    EXPECT_EQ(formatChange(silent),
              "2026-12-26T04:01:02.123Z - ip  B  198.51.100.11  02:00:5e:00:00:0a  (activated)"
              "  (no answer in 2 rounds)");
    j = changeJson(silent);
    EXPECT_EQ(j["event"], "disappeared");
    EXPECT_EQ(j["missedRounds"], 2);
}

// ---- the loop ----

// A library whose searches the test scripts; every call is counted.
class ScriptedBackend : public Backend {
  public:
    std::function<std::vector<std::string>()> ip = [] { return std::vector<std::string>{}; };
    // Both start as copies of ip's empty answer, which works because ip is declared first;
    // assigning ip later does not change them.
    std::function<std::vector<std::string>()> usb = ip, rs232 = ip;
    // Guards the counters and ipRunning. The three functions are not guarded, so the tests set
    // them before the loop starts.
    std::mutex m;
    int ipCalls = 0, usbCalls = 0, rsCalls = 0;
    bool ipRunning = false;

    int ipSearch(IPDevice_t *d, unsigned int *size, int *count) override {
        {
            // The lock is let go before ip() is called: that script may block for seconds, and
            // meanwhile a USB search and the test's callback need m.
            std::lock_guard lock(m);
            ++ipCalls;
            ipRunning = true;
        }
        auto names = ip();
        {
            std::lock_guard lock(m);
            ipRunning = false;
        }
        return fill(names, d, size, count);
    }
    int usbSearch(SerialDevice_t *d, unsigned int *size, int *count) override {
        {
            std::lock_guard lock(m);
            ++usbCalls;
        }
        return fill(usb(), d, size, count);
    }
    int rs232Search(SerialDevice_t *d, unsigned int *size, int *count) override {
        {
            std::lock_guard lock(m);
            ++rsCalls;
        }
        return fill(rs232(), d, size, count);
    }
    int activateIp(const IPDevice_t *) override { return 1; }
    int activateUsb(const char *) override { return 1; }
    int activateRs232(const char *) override { return 1; }
    int activated(char *, unsigned int, int *) override { return 5; }
    int setLogPath(const char *, int) override { return 1; }
    int authorize(uint16_t, uint16_t) override { return 1; }

  private:
    template <class Rec>
    static int fill(const std::vector<std::string> &names, Rec *d, unsigned int *size, int *count) {
        // size comes in as bytes, so dividing by the record size gives the room in records. Too
        // many names return 2 before anything is written.
        if (names.size() > *size / sizeof(Rec)) return 2;
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::snprintf(d[i].Name, sizeof d[i].Name, "%s", names[i].c_str());
            // The branch is chosen by size, so the IP record must differ in size from the serial
            // one. IP records get a name alone.
            if constexpr (sizeof(Rec) == sizeof(SerialDevice_t))
                std::snprintf(d[i].Port, sizeof d[i].Port, "ttyX%u",
                              static_cast<unsigned>(i % 100));
        }
        *count = static_cast<int>(names.size());
        return 1;
    }
};

// tty events through a pipe: a byte per event, 'S' for a ttyS port.
class PipeEvents : public TtyEvents {
  public:
    PipeEvents() {
        // Non-blocking reads are what end drain(): with a blocking pipe its last read would wait
        // for the next event.
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    ~PipeEvents() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    int fd() const override { return fds_[0]; }
    TtyBatch drain() override {
        TtyBatch b;
        char buf[64];
        ssize_t n;
        // Reads until the pipe is empty, so events waiting together become one batch: uuu sets usb
        // once, and S sets both flags.
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
            b.usb = true;
            if (std::memchr(buf, 'S', static_cast<std::size_t>(n))) b.rs232 = true;
        }
        return b;
    }
    void send(const std::string &events) {
        // One write for the whole string keeps a burst together: a pipe takes up to PIPE_BUF bytes
        // at once, so the loop cannot see half of it.
        ASSERT_EQ(write(fds_[1], events.data(), events.size()),
                  static_cast<ssize_t>(events.size()));
    }

  private:
    int fds_[2] = {-1, -1};
};

// watchLoop on a thread of its own, its lines collected.
class LoopRun {
  public:
    // onLine: called for every line, under the lines' lock
    LoopRun(Backend &b, Options o, TtyEvents *events,
            std::function<void(const nlohmann::json &)> onLine = {})
        : options_(std::move(o)), onLine_(std::move(onLine)) {
        if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        io_.write = [this](const std::string &s) {
            {
                std::lock_guard lock(m_);
                lines_.push_back(nlohmann::json::parse(s));
                // Runs with m_ held, so the callback must not call lines() or waitRounds(), which
                // lock it again.
                if (onLine_) onLine_(lines_.back());
            }
            cv_.notify_all();
        };
        io_.warn = [](const std::string &) {};
        // Started last, when the callbacks, the pipe and the other members are ready for the new
        // thread.
        thread_ = std::thread(
            [&b, events, this] { ok_ = watchLoop(b, options_, stop_[0], events, io_); });
    }
    ~LoopRun() {
        stop();
        close(stop_[0]);
        close(stop_[1]);
    }
    bool stop() {
        // The destructor's call after a test's own stop() skips the write and the join. The thread
        // writes ok_, so it is read after the join.
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        return ok_;
    }
    // Waits until the envelopes of a transport reach n; false after 30 s.
    bool waitRounds(const std::string &transport, int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            int k = 0;
            // Adds 1 for each envelope of the transport, those without changes included; lines
            // that came before the wait count too.
            for (const auto &l : lines_) k += l["round"]["transport"] == transport;
            return k >= n;
        });
    }
    std::vector<nlohmann::json> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

  private:
    Options options_;
    std::function<void(const nlohmann::json &)> onLine_;
    WatchIo io_;
    int stop_[2] = {-1, -1};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> lines_;
    bool ok_ = false;
    std::thread thread_;
};

Options watchOptions(double interval) {
    Options o;
    o.command = Command::Watch;
    o.json = true;
    o.interval = interval;
    return o;
}

TEST(WatchLoop, AUsbChangeIsReportedWhileAnIpRoundStillRuns) {
    ScriptedBackend b;
    std::mutex m;
    std::condition_variable cv;
    bool released = false, ipEntered = false;
    // the first IP round lasts until the test lets it go (or 30 s, then fails)
    b.ip = [&] {
        std::unique_lock lock(m);
        ipEntered = true;
        cv.notify_all();
        // Waiting gives up the mutex, so the callback can take it to set released.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        return std::vector<std::string>{"Lobby"};
    };
    std::atomic<bool> plugged{false};
    b.usb = [&] {
        return plugged ? std::vector<std::string>{"Kiosk"} : std::vector<std::string>{};
    };
    PipeEvents events;
    bool ipRunningAtUsbEvent = false;
    LoopRun run(b, watchOptions(3600), &events, [&](const nlohmann::json &l) {
        if (l["round"]["transport"] != "usb" || l["results"].empty()) return;
        {
            std::lock_guard lock(b.m);
            ipRunningAtUsbEvent = b.ipRunning;
        }
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        // Entry proves that ipRunning is already true, as ipSearch sets it before it calls the
        // script.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ipEntered; }));
    }
    // Set before the event goes out, or the search it causes could run too early and find nothing,
    // with the next one an hour away.
    plugged = true;
    events.send("u");
    ASSERT_TRUE(run.waitRounds("ip", 1));
    EXPECT_TRUE(run.stop());
    EXPECT_TRUE(ipRunningAtUsbEvent);
    // the USB round's envelope came first, then the IP round that held on
    auto lines = run.lines();
    std::vector<std::string> order;
    for (const auto &l : lines)
        if (!l["results"].empty())
            order.push_back(l["round"]["transport"].get<std::string>() + " " +
                            l["results"][0]["terminal"]["name"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"usb Kiosk", "ip Lobby"}));
    // One count runs over both transports: the first line is 1, the second 2.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i]["round"]["number"], i + 1) << "rounds numbered in their lines' order";
}

TEST(WatchLoop, Rs232AtStartAndAtItsOwnEventsOnlyAndOneSearchForABurst) {
    ScriptedBackend b;
    PipeEvents events;
    LoopRun run(b, watchOptions(3600), &events);
    ASSERT_TRUE(run.waitRounds("rs232", 1));
    // three events of USB ttys at once: one USB search, no RS232 search
    events.send("uuu");
    // Waiting here keeps S out of the burst; otherwise both could be drained in one batch and save
    // a search.
    ASSERT_TRUE(run.waitRounds("usb", 2));
    // an event of a platform port: both
    events.send("S");
    ASSERT_TRUE(run.waitRounds("rs232", 2));
    // the IP thread's one round (at start, the interval being an hour) may
    // come after all of these on a busy machine
    ASSERT_TRUE(run.waitRounds("ip", 1));
    EXPECT_TRUE(run.stop());
    std::lock_guard lock(b.m);
    // USB: one at start, one for the burst, one for S. RS232: start and S.
    EXPECT_EQ(b.usbCalls, 3);
    EXPECT_EQ(b.rsCalls, 2);
    EXPECT_EQ(b.ipCalls, 1);
}

TEST(WatchLoop, WithoutUdevEventsUsbIsSearchedEveryInterval) {
    ScriptedBackend b;
    LoopRun run(b, watchOptions(0.1), nullptr);
    ASSERT_TRUE(run.waitRounds("usb", 3));
    ASSERT_TRUE(run.waitRounds("ip", 3));
    EXPECT_TRUE(run.stop());
    std::lock_guard lock(b.m);
    // RS232 is not polled: while USB reached three rounds it stayed at the search made at start.
    EXPECT_EQ(b.rsCalls, 1);
}

}  // namespace

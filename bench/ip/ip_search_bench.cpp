// The IP search (getIPDevices' own code, over the real system calls with a
// watching layer) against simulated terminals on one network (the sandbox's
// v0 198.51.100.1/24, the terminals answering from 198.51.100.10 to .69 on
// lo), with the reply socket's default receive buffer, 100 runs each:
//  - 50 terminals whose replies are all waiting in the reply socket before
//    the search starts listening, room for 64 records;
//  - 1000 terminals answering evenly over the 10 ms after the request, room
//    for 1024 records: far more than the default buffer holds arrive during
//    the pause after the request.
// Every terminal must be found in each run, and a run may last no longer than
// the protocol's own time (the 10 ms pause after the single request, 10 ms
// for each empty listening slot) plus 0.3 ms per such pause or slot, 20 µs per
// answer and 2 ms for everything else. For comparison, the 1000 terminals
// also with the receive buffer the search asks for, as a stock system and as
// this machine grant it. A run that comes up short is reported with the
// longest stretch of the answers' spread in which the search's thread made no
// call on its socket, with the thread's run-queue wait and the processors'
// stolen time: the cause, when the thread was not running.
//
// Runs only inside the test sandbox (it refuses otherwise):
//   unshare -rnm tests/support/sandbox.sh ./ip_search_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "ip/ip_search.h"
#include "testkit/ip_terminal.h"
#include "testkit/sandbox_guard.h"

namespace {

// Ahead of the library's load hook, which truncates the default log in /tmp.
__attribute__((constructor(101))) void guardBeforeAnything() { vyn::test::requireSandbox(); }

constexpr int kRuns = 100;
constexpr int kSources = 60;  // 198.51.100.10 to .69
constexpr std::chrono::microseconds kStall{2000};

// Datagrams the kernel dropped for want of receive-buffer room, namespace-wide.
long receiveBufferErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Udp: ", 0) != 0) continue;
        std::getline(in, values);
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return std::stol(value);
    }
    return -1;
}

// The run-queue wait of the calling thread so far, as the kernel counts it.
long long runQueueWaitNs() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long onCpu = 0, waited = 0;
    in >> onCpu >> waited;
    return waited;
}

// Time the processors' hypervisor gave to others, summed over every
// processor, in the kernel's ticks.
long long stolenTicks() {
    std::ifstream in("/proc/stat");
    std::string line;
    std::getline(in, line);  // "cpu  user nice system idle iowait irq softirq steal ..."
    std::istringstream fields(line);
    std::string name;
    long long v[8] = {};
    fields >> name;
    for (long long &x : v) fields >> x;
    return v[7];
}

// How much the receive buffer may grow.
enum class Buffer {
    Default,      // the search's switch: the system's default is kept
    StockLimit,   // asked for, as a stock system's net.core.rmem_max grants it
    MachineLimit  // asked for, as this machine's net.core.rmem_max grants it
};

constexpr int kStockRmemMax = 212992;

// The real system calls, watched: how long the search went without taking
// anything off its socket while the answers were coming in (an answer is due
// every 10 µs then, so a longer gap is the thread not running), and with the
// receive buffer capped as a stock system caps it where asked.
class WatchedOps : public vyn::ip::NetOps {
  public:
    using Clock = std::chrono::steady_clock;
    WatchedOps(Buffer buffer, std::chrono::microseconds spread)
        : buffer_(buffer), spread_(spread) {}
    void reset() {
        requestAt_ = {};
        lastReturn_ = Clock::now();
        longestOff_ = {};
    }
    // The longest stretch of the answers' spread in which the search made no
    // call on its socket.
    std::chrono::microseconds longestOff() const { return longestOff_; }

    int openUdp() override { return real_.openUdp(); }
    int close(int fd) override { return real_.close(fd); }
    int bindAnyAddress(int fd, std::uint16_t port) override {
        return real_.bindAnyAddress(fd, port);
    }
    int enableBroadcast(int fd) override { return real_.enableBroadcast(fd); }
    int growReceiveBuffer(int fd, int bytes) override {
        if (buffer_ != Buffer::StockLimit) return real_.growReceiveBuffer(fd, bytes);
        // What the kernel does with a request on a stock system: capped at
        // rmem_max, then doubled.
        const int ask = std::min(bytes / 2 + 1, kStockRmemMax);
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    }
    int setNonBlocking(int fd) override { return real_.setNonBlocking(fd); }
    int listInterfaces(std::vector<vyn::ip::InterfaceEntry> &out) override {
        return real_.listInterfaces(out);
    }
    ssize_t sendTo(int fd, const void *bytes, std::size_t n, std::uint32_t address,
                   std::uint16_t port) override {
        const ssize_t sent = real_.sendTo(fd, bytes, n, address, port);
        requestAt_ = lastReturn_ = Clock::now();
        return sent;
    }
    void sleepMicroseconds(long us) override { real_.sleepMicroseconds(us); }
    long long nowMicroseconds() override { return real_.nowMicroseconds(); }
    int waitReadable(int fd, long timeoutUs) override {
        const int ready = real_.waitReadable(fd, timeoutUs);
        // A wait that ran out had nothing to take.
        if (ready != 0) returned();
        return ready;
    }
    ssize_t receiveFrom(int fd, void *bytes, std::size_t n, std::uint32_t *source) override {
        const ssize_t got = real_.receiveFrom(fd, bytes, n, source);
        returned();
        return got;
    }
    ssize_t receiveWaiting(int fd, void *bytes, std::size_t n, std::uint32_t *source) override {
        const ssize_t got = real_.receiveWaiting(fd, bytes, n, source);
        returned();
        return got;
    }

  private:
    void returned() {
        const Clock::time_point now = Clock::now();
        if (requestAt_ != Clock::time_point{}) {
            // The part of [lastReturn_, now] inside the spread.
            const Clock::time_point from = std::max(lastReturn_, requestAt_);
            const Clock::time_point to = std::min(now, requestAt_ + spread_);
            if (to > from)
                longestOff_ = std::max(
                    longestOff_, std::chrono::duration_cast<std::chrono::microseconds>(to - from));
        }
        lastReturn_ = now;
    }

    vyn::ip::NetOps &real_ = vyn::ip::systemNetOps();
    Buffer buffer_;
    std::chrono::microseconds spread_;
    Clock::time_point requestAt_{};
    Clock::time_point lastReturn_{};
    std::chrono::microseconds longestOff_{};
};

void runSearches(benchmark::State &state, int terminals, int room, std::chrono::microseconds spread,
                 Buffer buffer = Buffer::Default) {
    const int emptySlots = room + 5 - terminals;
    const double protocolMs = 10.0 /* pause */ + emptySlots * 10.0;
    const double boundMs = protocolMs + (1 + emptySlots) * 0.3 + terminals * 0.020 + 2.0;

    vyn::test::IpSimOptions options;
    options.spread = spread;
    for (int i = 0; i < terminals; ++i) {
        vyn::test::IpTerminal t;
        t.name = "Terminal" + std::to_string(i);
        t.source = "198.51.100." + std::to_string(10 + i % kSources);
        t.mac = {0x02, 0, 0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        options.terminals.push_back(t);
    }
    vyn::test::IpSimulator sim(options);
    std::string error;
    // The terminals of a site are other machines: their answers never take
    // the processor from the search. The simulator's thread (which inherits
    // the affinity it is started with) gets a processor of its own, and the
    // search the others, so that a simulator catching up on late answers
    // cannot starve the reader on one shared processor.
    cpu_set_t all;
    CPU_ZERO(&all);
    const bool pinned = ::sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) >= 2;
    struct RestoreAffinity {
        cpu_set_t set;
        bool on;
        ~RestoreAffinity() {
            if (on) ::sched_setaffinity(0, sizeof set, &set);
        }
    } restore{all, pinned};
    int simCpu = -1;
    if (pinned) {
        for (int c = CPU_SETSIZE - 1; c >= 0 && simCpu < 0; --c)
            if (CPU_ISSET(c, &all)) simCpu = c;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(simCpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    const bool started = sim.start(&error);
    if (pinned) {
        cpu_set_t rest = all;
        CPU_CLR(simCpu, &rest);
        ::sched_setaffinity(0, sizeof rest, &rest);
    }
    if (!started) {
        state.SkipWithError(error.c_str());
        return;
    }
    vyn::ip::SearchTuning tuning;
    tuning.keepDefaultReceiveBuffer = buffer == Buffer::Default;
    WatchedOps ops(buffer, spread);
    const long droppedBefore = receiveBufferErrors();
    std::vector<IPDevice_t> devices(static_cast<std::size_t>(room));
    std::vector<double> ms;
    int fewest = terminals, over = 0, late = 0, lateAndOver = 0, short_ = 0, withDrops = 0,
        lateAndShort = 0, stalled = 0, shortNotStalled = 0;
    std::chrono::microseconds longestOff{};
    long dropped = receiveBufferErrors();
    for (auto _ : state) {
        unsigned int size = static_cast<unsigned>(room) * sizeof(IPDevice_t);
        int count = -1;
        ops.reset();
        const long long waitedBefore = runQueueWaitNs();
        const long long stolenBefore = stolenTicks();
        const auto start = std::chrono::steady_clock::now();
        const int result =
            vyn::ip::searchIpDevicesNoThrow(ops, devices.data(), &size, &count, tuning);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const long long waited = runQueueWaitNs() - waitedBefore;
        const long long stolen = stolenTicks() - stolenBefore;
        state.SetIterationTime(took.count());
        if (result != 1) {
            state.SkipWithError("search did not return 1");
            return;
        }
        fewest = std::min(fewest, count);
        short_ += count < terminals;
        ms.push_back(took.count() * 1000.0);
        over += ms.back() > boundMs;
        // The set-up this measures: every answer sent within the spread (or,
        // with none, before the search starts listening 10 ms after its
        // request). A simulator thread woken late breaks it and may lengthen
        // the run; such runs are counted, not dropped.
        if (!sim.waitForAnswered(static_cast<std::size_t>(ms.size()), std::chrono::seconds(1))) {
            state.SkipWithError("the terminals did not answer");
            return;
        }
        // With a spread: the last answer more than 1 ms behind it.
        const auto window = spread.count() == 0 ? std::chrono::microseconds(10000)
                                                : spread + std::chrono::microseconds(1000);
        const bool wasLate = sim.lastReplyAt() > start + window;
        late += wasLate;
        lateAndOver += wasLate && ms.back() > boundMs;
        // A simulator that fell behind catches up in a burst faster than any
        // reader on a busy machine: such a loss is the set-up's.
        lateAndShort += wasLate && count < terminals;
        const long droppedNow = receiveBufferErrors();
        withDrops += droppedNow != dropped;
        // Off the socket for longer than the default buffer lasts at this
        // rate (about 256 answers, 2.5 ms): the thread was not running.
        const bool wasStalled = ops.longestOff() >= kStall;
        stalled += wasStalled;
        longestOff = std::max(longestOff, ops.longestOff());
        if (count < terminals) {
            shortNotStalled += !wasStalled && !wasLate;
            std::fprintf(stderr,
                         "run %zu: %d of %d found, %ld dropped; the search made no call on its "
                         "socket for %.2f ms of the spread (its run-queue wait %.2f ms, "
                         "processors' stolen time %lld ticks)%s\n",
                         ms.size(), count, terminals, droppedNow - dropped,
                         static_cast<double>(ops.longestOff().count()) / 1000.0,
                         static_cast<double>(waited) / 1e6, stolen,
                         wasLate ? "; the simulator was late" : "");
        }
        dropped = droppedNow;
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    state.counters["runs"] = static_cast<double>(ms.size());
    state.counters["found_fewest"] = fewest;
    state.counters["dropped"] = static_cast<double>(receiveBufferErrors() - droppedBefore);
    state.counters["runs_with_drops"] = withDrops;
    state.counters["runs_short"] = short_;
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
    state.counters["bound_ms"] = boundMs;
    state.counters["runs_over_bound"] = over;
    state.counters["runs_replies_late"] = late;
    state.counters["runs_late_and_over"] = lateAndOver;
    state.counters["runs_late_and_short"] = lateAndShort;
    state.counters["runs_search_stalled"] = stalled;
    state.counters["runs_short_not_stalled"] = shortNotStalled;
    state.counters["longest_stall_ms"] = static_cast<double>(longestOff.count()) / 1000.0;
    // The code's own share: what is left of the worst run after the protocol's time.
    state.counters["max_overhead_ms"] = ms.back() - protocolMs;
    // Reported with the figures rather than as an error, which would hide them.
    if (fewest != terminals)
        std::fprintf(stderr, "NOT MET: %d of %d runs did not find all %d terminals (fewest %d)\n",
                     short_, kRuns, terminals, fewest);
}

void BM_Ip50TerminalsRoomFor64(benchmark::State &state) {
    runSearches(state, 50, 64, std::chrono::microseconds(0));
}
BENCHMARK(BM_Ip50TerminalsRoomFor64)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

void BM_Ip1000TerminalsWithin10msRoomFor1024(benchmark::State &state) {
    runSearches(state, 1000, 1024, std::chrono::milliseconds(10));
}
BENCHMARK(BM_Ip1000TerminalsWithin10msRoomFor1024)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

// For comparison: the receive buffer the search asks for (1029 answers), as
// a stock system grants it (its net.core.rmem_max of 212992, doubled by the
// kernel: twice the default) and as this machine's limit grants it.
void BM_Ip1000TerminalsWithin10msRoomFor1024StockLimit(benchmark::State &state) {
    runSearches(state, 1000, 1024, std::chrono::milliseconds(10), Buffer::StockLimit);
}
BENCHMARK(BM_Ip1000TerminalsWithin10msRoomFor1024StockLimit)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

void BM_Ip1000TerminalsWithin10msRoomFor1024AskedBuffer(benchmark::State &state) {
    runSearches(state, 1000, 1024, std::chrono::milliseconds(10), Buffer::MachineLimit);
}
BENCHMARK(BM_Ip1000TerminalsWithin10msRoomFor1024AskedBuffer)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What a serial search costs next to one name query: all its queries run at
// once, so a search of many answering terminals should cost about one query.
//
// Each iteration times, in the same conditions, one getCompanionName on one
// port and then the whole search, every terminal answering 20 ms after the
// request. Only the calls are timed; playing the terminals is set up before.
//
// Runs only inside the test sandbox under umockdev (it refuses otherwise):
//   unshare -rnm tests/support/sandbox.sh umockdev-wrapper ./local_search_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VynUtilities.h"
#include "pty_terminal.h"
#include "sandbox_guard.h"
#include "serial/companion.h"
#include "testbed.h"

using namespace std::chrono_literals;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

namespace {

// Ahead of the library's load hook, which truncates the default log in /tmp.
__attribute__((constructor(101))) void guardBeforeAnything() {
    vyn::test::requireSandbox();
    vyn::test::requireUmockdevPreload();
}

constexpr int kUsbDevices = 16;
constexpr auto kAnswerDelay = 20ms;
constexpr auto kSettle = 30ms;

Testbed *g_testbed = nullptr;

using Terminals = std::vector<std::unique_ptr<PtyTerminal>>;

Terminals play(const std::vector<std::string> &nodes) {
    Terminals t;
    for (const std::string &node : nodes)
        t.push_back(std::make_unique<PtyTerminal>(
            g_testbed->masterFd(node),
            std::vector<TerminalStep>{TerminalStep::answer("ATI\r", "\r\nT\r\nOK\r\n", kAnswerDelay)}));
    // umockdev's testbed worker still handles the previous call's device
    // closes and the terminals' set-up for a while; let it finish, so that
    // its work is not charged to the call that follows.
    std::this_thread::sleep_for(kSettle);
    return t;
}

std::vector<std::string> nodes(const std::string &stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

template <class F>
double timed(F &&f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void searchVsOneQuery(benchmark::State &state, int (*search)(SerialDevice_t *, unsigned *, int *),
                      const std::vector<std::string> &ports, int expected) {
    double oneTotal = 0, searchTotal = 0;
    std::vector<SerialDevice_t> out(32);
    for (auto _ : state) {
        std::string name;
        int got = 0;
        {
            Terminals t = play({ports.front()});
            oneTotal += timed([&] { got = vyn::serial::getCompanionName(("/dev/" + ports.front()).c_str(), name); });
        }
        if (got != 1) {
            state.SkipWithError("the single query got no name");
            break;
        }
        unsigned size = static_cast<unsigned>(out.size() * sizeof(SerialDevice_t));
        int count = 0, result = 0;
        {
            Terminals t = play(ports);
            double s = timed([&] { result = search(out.data(), &size, &count); });
            searchTotal += s;
            state.SetIterationTime(s);
        }
        if (result != 1 || count != expected) {
            state.SkipWithError("the search did not find every terminal");
            break;
        }
    }
    double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["one_query_ms"] = oneTotal / n * 1e3;
    state.counters["search_ms"] = searchTotal / n * 1e3;
    state.counters["ratio"] = searchTotal / oneTotal;
}

// The RS232 search always probes the 32 ports, so all 32 are defined.
void BM_Rs232_32AnsweringVsOneQuery(benchmark::State &state) {
    Testbed testbed;
    testbed.addRs232Ports();
    g_testbed = &testbed;
    searchVsOneQuery(state, getRS232Devices, nodes("ttyS", 32), 32);
    g_testbed = nullptr;
}

// 16 authorized adapters; with extraTtys > 0, also that many ttys that are not
// on USB (the search walks them all but asks none of them), as on a machine
// with its RS232 ports in the udev database.
void BM_Usb_16AnsweringVsOneQuery(benchmark::State &state) {
    Testbed testbed;
    for (const std::string &node : nodes("ttyACM", kUsbDevices))
        testbed.addUsbSerial({"04ab", "0c1d", node, ""});
    if (state.range(0) > 0) testbed.addRs232Ports();
    g_testbed = &testbed;
    searchVsOneQuery(state, getUSBDevices, nodes("ttyACM", kUsbDevices), kUsbDevices);
    g_testbed = nullptr;
}

// The udev part of the USB search alone: the same walk over 16 adapters whose
// pair is not authorized, so no query starts. What the full search costs
// beyond this and one query is what the overlap of its queries fails to hide.
void BM_Usb_16WalkOnly(benchmark::State &state) {
    Testbed testbed;
    for (const std::string &node : nodes("ttyACM", kUsbDevices))
        testbed.addUsbSerial({"04ab", "0c2d", node, ""});
    if (state.range(0) > 0) testbed.addRs232Ports();
    std::vector<SerialDevice_t> out(32);
    for (auto _ : state) {
        unsigned size = static_cast<unsigned>(out.size() * sizeof(SerialDevice_t));
        int count = -1, result = 0;
        state.SetIterationTime(timed([&] { result = getUSBDevices(out.data(), &size, &count); }));
        if (result != 1 || count != 0) {
            state.SkipWithError("the walk found a terminal");
            break;
        }
    }
}

BENCHMARK(BM_Rs232_32AnsweringVsOneQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Usb_16AnsweringVsOneQuery)
    ->ArgName("extraTtys")
    ->Arg(0)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_Usb_16WalkOnly)
    ->ArgName("extraTtys")
    ->Arg(0)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    addAuthorizedVidPid(0x04ab, 0x0c1d);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// What a serial search costs next to one name query: all its queries run at
// once, so a search of many answering terminals should cost about one query.
//
// Each iteration times, in the same conditions, one getCompanionName on one
// port and then the whole search, every terminal answering 60 ms after the
// request. Only the calls are timed; playing the terminals is set up before.
//
// Runs only inside the test sandbox under umockdev (it refuses otherwise):
//   unshare -rnm tests/support/sandbox.sh umockdev-wrapper ./local_search_bench
#include <benchmark/benchmark.h>
#include <libudev.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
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
// A terminal takes about this long to answer "ATI\r" on a real line.
constexpr auto kAnswerDelay = 60ms;
constexpr auto kSettle = 30ms;

Testbed *g_testbed = nullptr;

using Terminals = std::vector<std::unique_ptr<PtyTerminal>>;

Terminals play(const std::vector<std::string> &nodes) {
    Terminals t;
    for (const std::string &node : nodes)
        t.push_back(std::make_unique<PtyTerminal>(g_testbed->masterFd(node),
                                                  std::vector<TerminalStep>{TerminalStep::answer(
                                                      "ATI\r", "\r\nT\r\nOK\r\n", kAnswerDelay)}));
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
            oneTotal += timed([&] {
                got = vyn::serial::getCompanionName(("/dev/" + ports.front()).c_str(), name);
            });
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

// The checked-in description of a plausible machine: its 32 platform ports
// and 16 USB terminals (04ab:0d00 to 04ab:0d0f on ttyACM0-15). The comment
// lines at its head are not part of the record form.
std::string plausibleMachine() {
    std::ifstream in(LOCAL_BENCH_MACHINE);
    if (!in) throw std::runtime_error("cannot read " LOCAL_BENCH_MACHINE);
    std::string description, line;
    while (std::getline(in, line))
        if (line.empty() ? !description.empty() : line[0] != '#') description += line + "\n";
    return description;
}

// The USB search on the plausible machine: 16 authorized terminals answering,
// 32 platform ports walked but never asked.
void BM_Usb_PlausibleMachineVsOneQuery(benchmark::State &state) {
    Testbed testbed;
    testbed.addFromString(plausibleMachine());
    g_testbed = &testbed;
    searchVsOneQuery(state, getUSBDevices, nodes("ttyACM", kUsbDevices), kUsbDevices);
    g_testbed = nullptr;
}

// The same machine with its terminals' products moved out of the authorized
// range, so that no query starts: the scan, the alias step and the walk over
// the 48 ttys alone, which is what the search costs before its queries overlap.
void BM_Usb_PlausibleMachineWalkOnly(benchmark::State &state) {
    std::string description = plausibleMachine();
    for (std::size_t at = description.find("idProduct=0d"); at != std::string::npos;
         at = description.find("idProduct=0d", at))
        description.replace(at, 12, "idProduct=0e");
    Testbed testbed;
    testbed.addFromString(description);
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

// The first step of the search alone, the same libudev calls on the same
// machine: a context, an enumeration restricted to "tty", its scan. Nothing
// of the library runs; this is the part of the walk that the search cannot
// make cheaper.
void BM_Usb_PlausibleMachineScanOnly(benchmark::State &state) {
    Testbed testbed;
    testbed.addFromString(plausibleMachine());
    int entries = 0;
    for (auto _ : state) {
        entries = 0;
        state.SetIterationTime(timed([&] {
            udev *context = udev_new();
            udev_enumerate *enumeration = udev_enumerate_new(context);
            udev_enumerate_add_match_subsystem(enumeration, "tty");
            udev_enumerate_scan_devices(enumeration);
            for (udev_list_entry *e = udev_enumerate_get_list_entry(enumeration); e;
                 e = udev_list_entry_get_next(e))
                ++entries;
            udev_enumerate_unref(enumeration);
            udev_unref(context);
        }));
        if (entries != 48) {
            state.SkipWithError("the scan did not list the 48 ttys");
            break;
        }
    }
}

BENCHMARK(BM_Rs232_32AnsweringVsOneQuery)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_Usb_PlausibleMachineVsOneQuery)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_Usb_PlausibleMachineWalkOnly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Usb_PlausibleMachineScanOnly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    for (unsigned short product = 0x0d00; product <= 0x0d0f; ++product)
        addAuthorizedVidPid(0x04ab, product);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

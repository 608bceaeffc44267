// What a serial search costs next to one name query: all its queries run at
// once, so a search of many answering terminals should cost about one query.
//
// Each iteration times, in the same conditions, one getCompanionName on one
// port and then the whole search, every terminal answering 60 ms after the
// request. Only the calls are timed; playing the terminals is set up before.
// The USB search's iterations also time, in the same conditions, the bare
// libudev calls that the search cannot do without (its floor short of the
// queries), and those calls with a query thread per terminal, started as soon
// as it is found, as the search's own work without the search's code.
//
// Runs only inside the test sandbox under umockdev (it refuses otherwise):
//   unshare -rnm tests/support/sandbox.sh umockdev-wrapper ./local_search_bench
#include <benchmark/benchmark.h>
#include <libudev.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VynUtilities.h"
#include "serial/companion.h"
#include "testkit/pty_terminal.h"
#include "testkit/sandbox_guard.h"
#include "testkit/testbed.h"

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

// With a floor, each iteration also times it: what the search cannot do
// without, short of the queries. floor_ratio is then what the search would
// cost against one query if it added nothing to the floor and one query.
// With a bare search (the floor with the queries, without the library's
// search code), each iteration times that too, with its terminals answering.
void searchVsOneQuery(benchmark::State &state, int (*search)(SerialDevice_t *, unsigned *, int *),
                      const std::vector<std::string> &ports, int expected, int (*floor)() = nullptr,
                      int (*bare)() = nullptr) {
    double oneTotal = 0, searchTotal = 0, floorTotal = 0, bareTotal = 0;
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
        if (floor) {
            // In the conditions of the search: after the same settling pause.
            std::this_thread::sleep_for(kSettle);
            int found = 0;
            floorTotal += timed([&] { found = floor(); });
            if (found != expected) {
                state.SkipWithError("the floor did not find every terminal");
                break;
            }
        }
        if (bare) {
            Terminals t = play(ports);
            int answered = 0;
            bareTotal += timed([&] { answered = bare(); });
            if (answered != expected) {
                state.SkipWithError("the bare search did not hear every terminal");
                break;
            }
        }
    }
    double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["one_query_ms"] = oneTotal / n * 1e3;
    state.counters["search_ms"] = searchTotal / n * 1e3;
    state.counters["ratio"] = searchTotal / oneTotal;
    if (floor) {
        state.counters["floor_ms"] = floorTotal / n * 1e3;
        state.counters["floor_ratio"] = (floorTotal + oneTotal) / oneTotal;
    }
    if (bare) {
        state.counters["bare_ms"] = bareTotal / n * 1e3;
        state.counters["bare_ratio"] = bareTotal / oneTotal;
    }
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

// The same machine with its terminals' products moved out of the authorized
// range (0e00-0e0f), so that no query starts.
std::string unauthorizedMachine() {
    std::string description = plausibleMachine();
    for (std::size_t at = description.find("idProduct=0d"); at != std::string::npos;
         at = description.find("idProduct=0d", at))
        description.replace(at, 12, "idProduct=0e");
    return description;
}

std::string lowered(const char *text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The libudev calls that any USB search of this machine must make, and none
// of the library's code: a context, the enumeration of "tty" and its scan,
// then for every tty the device, its USB ancestor and the ancestor's two
// identifiers, and the node of every authorized one. The ancestor is looked
// up once per sysfs directory, as the search does: the first platform port
// shows that none of the 32 is on USB. Returns the number of authorized ttys.
// Asking, each authorized tty is also asked its name on a thread of its own
// as soon as it is found; udev's objects are freed once the first has ended,
// and the result is the number of terminals that gave their name.
int bareLibudevWalk(bool ask) {
    udev *context = udev_new();
    udev_enumerate *enumeration = udev_enumerate_new(context);
    udev_enumerate_add_match_subsystem(enumeration, "tty");
    udev_enumerate_scan_devices(enumeration);
    std::vector<std::string> notOnUsb;
    int authorized = 0;
    std::vector<std::thread> queries;
    std::deque<int> results;  // one per query, never moved
    for (udev_list_entry *e = udev_enumerate_get_list_entry(enumeration); e;
         e = udev_list_entry_get_next(e)) {
        std::string syspath = udev_list_entry_get_name(e);
        std::string directory = syspath.substr(0, syspath.rfind('/'));
        bool skip = false;
        for (const std::string &known : notOnUsb) skip = skip || known == directory;
        if (skip) continue;
        udev_device *device = udev_device_new_from_syspath(context, syspath.c_str());
        if (!device) continue;
        udev_device *usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        const char *vendor = usb ? udev_device_get_sysattr_value(usb, "idVendor") : nullptr;
        const char *product = usb ? udev_device_get_sysattr_value(usb, "idProduct") : nullptr;
        if (!vendor || !product) {
            notOnUsb.push_back(directory);
        } else if (lowered(vendor) == "04ab" && lowered(product).compare(0, 3, "0d0") == 0 &&
                   udev_device_get_devnode(device)) {
            ++authorized;
            if (ask) {
                int &result = results.emplace_back(0);
                queries.emplace_back(
                    [node = std::string(udev_device_get_devnode(device)), &result] {
                        std::string name;
                        result = vyn::serial::getCompanionName(node.c_str(), name);
                    });
            }
        }
        udev_device_unref(device);
    }
    if (!queries.empty()) queries.front().join();
    udev_enumerate_unref(enumeration);
    udev_unref(context);
    if (!ask) return authorized;
    for (std::size_t i = 1; i < queries.size(); ++i) queries[i].join();
    int answered = 0;
    for (int result : results) answered += result == 1;
    return answered;
}

int bareLibudevWalkOnly() { return bareLibudevWalk(false); }
int bareSearch() { return bareLibudevWalk(true); }

// The USB search on the plausible machine: 16 authorized terminals answering,
// 32 platform ports walked but never asked.
void BM_Usb_PlausibleMachineVsOneQuery(benchmark::State &state) {
    Testbed testbed;
    testbed.addFromString(plausibleMachine());
    g_testbed = &testbed;
    searchVsOneQuery(state, getUSBDevices, nodes("ttyACM", kUsbDevices), kUsbDevices,
                     bareLibudevWalkOnly, bareSearch);
    g_testbed = nullptr;
}

// The same machine with its terminals' products moved out of the authorized
// range, so that no query starts: the scan, the alias step and the walk over
// the 48 ttys alone, which is what the search costs before its queries overlap.
// Each iteration also times the bare libudev calls of that walk (libudev_ms),
// alternating with the search in one process: figures taken by separate
// benchmarks drift apart by more than the difference between the two.
void BM_Usb_PlausibleMachineWalkOnly(benchmark::State &state) {
    Testbed testbed;
    testbed.addFromString(unauthorizedMachine());
    std::vector<SerialDevice_t> out(32);
    double walkTotal = 0, libudevTotal = 0;
    for (auto _ : state) {
        unsigned size = static_cast<unsigned>(out.size() * sizeof(SerialDevice_t));
        int count = -1, result = 0;
        const double walk = timed([&] { result = getUSBDevices(out.data(), &size, &count); });
        walkTotal += walk;
        state.SetIterationTime(walk);
        if (result != 1 || count != 0) {
            state.SkipWithError("the walk found a terminal");
            break;
        }
        int authorized = -1;
        libudevTotal += timed([&] { authorized = bareLibudevWalkOnly(); });
        if (authorized != 0) {
            state.SkipWithError("the bare walk found an authorized tty");
            break;
        }
    }
    double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["libudev_ms"] = libudevTotal / n * 1e3;
    state.counters["vs_libudev"] = walkTotal / libudevTotal;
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

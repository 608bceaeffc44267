// From a udev event to the line `vyn-discover watch --json` prints for it: the
// real binary, a umockdev testbed in which a USB terminal is plugged in and
// pulled out, and a simulated terminal answering on the plugged tty's PTY. An
// IP terminal answers on the sandbox's network, so IP rounds run meanwhile.
//
// Each repetition times one change, up to the moment this process has read
// the event's line from the watch's standard output. Plug: from just before
// the USB device is added to the testbed (umockdev sends its "add" event as
// it adds it), the terminal attached and an explicit "add" event after it, so
// the figure is an upper bound of the delay from the first event. Unplug:
// the device is removed from the testbed (untimed), then, timed from just
// before it, a "change" event of another tty of the testbed (umockdev sends
// events only for devices it still has; the watch searches at every tty
// event whatever device it names). Between repetitions the opposite change
// is made and waited for, untimed, so every search sees at most one terminal.
//
// Runs only inside the test sandbox under umockdev (it refuses otherwise):
//   unshare -rnm tests/support/sandbox.sh umockdev-wrapper
//       build/bench/watch/watch_latency_bench
#include <benchmark/benchmark.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/child_process.h"
#include "testkit/ip_terminal.h"
#include "testkit/sandbox_guard.h"
#include "testkit/serial_terminal.h"
#include "testkit/testbed.h"

using namespace std::chrono_literals;

namespace {

// Before anything else: the watch's IP search broadcasts and the library's
// load hook writes to /tmp.
__attribute__((constructor(101))) void guardBeforeAnything() {
    vyn::test::requireSandbox();
    vyn::test::requireUmockdevPreload();
}

constexpr const char *kNudgeTty = "/sys/devices/platform/serial8250/tty/ttyGS0";

struct Site {
    vyn::test::Testbed testbed;
    std::unique_ptr<vyn::test::IpSimulator> ip;
    std::unique_ptr<vyn::test::Child> watch;
    std::string plugged;  // sysfs path of the plugged device, empty when none
    std::unique_ptr<vyn::test::SerialTerminals> terminal;
    int devices = 0;
    long long ipRoundsDuring = 0;  // IP rounds reported while a change was awaited
};
Site *g_site = nullptr;

// Reads the watch's lines until one reports `event` of the USB terminal on node.
void awaitEvent(const std::string &event, const std::string &node) {
    std::string line;
    for (;;) {
        if (!g_site->watch->readLine(line, 30s))
            throw std::runtime_error("watch wrote no " + event + " event for " + node + ": " +
                                     g_site->watch->err());
        auto e = nlohmann::json::parse(line);
        if (e["round"]["transport"] == "ip") ++g_site->ipRoundsDuring;
        for (const auto &r : e["results"])
            if (r["event"] == event && r["terminal"]["port"] == node) return;
    }
}

std::string nodeOf(int device) { return "ttyACM" + std::to_string(device); }

template <class F>
double timed(F &&f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plug without its timing: device, terminal, then the event.
double plug() {
    Site &s = *g_site;
    const std::string node = nodeOf(++s.devices);
    // timed from the add: umockdev sends the device's "add" event itself
    // when it adds it, before the explicit one
    return timed([&] {
        s.plugged = s.testbed.addUsbSerial({"ffe1", "0001", node});
        s.terminal = std::make_unique<vyn::test::SerialTerminals>(
            std::vector<vyn::test::SerialPort>{{s.testbed.masterFd(node), {.name = "Kiosk"}}});
        umockdev_testbed_uevent(s.testbed.get(), ("/sys" + s.plugged).c_str(), "add");
        awaitEvent("appeared", node);
    });
}

double unplug() {
    Site &s = *g_site;
    s.terminal.reset();
    s.testbed.removeDevice("/sys" + s.plugged);
    s.plugged.clear();
    return timed([&] {
        umockdev_testbed_uevent(s.testbed.get(), kNudgeTty, "change");
        awaitEvent("disappeared", nodeOf(s.devices));
    });
}

void BM_PlugToEvent(benchmark::State &state) {
    for (auto _ : state) {
        if (!g_site->plugged.empty()) unplug();
        state.SetIterationTime(plug());
    }
}

void BM_UnplugToEvent(benchmark::State &state) {
    for (auto _ : state) {
        if (g_site->plugged.empty()) plug();
        state.SetIterationTime(unplug());
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // nearest rank
    std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void changes(benchmark::internal::Benchmark *b) {
    b->UseManualTime()
        ->Iterations(1)
        ->Repetitions(40)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("p90", [](const std::vector<double> &v) { return percentile(v, 0.9); })
        ->ComputeStatistics("max", [](const std::vector<double> &v) {
            return *std::max_element(v.begin(), v.end());
        });
}
BENCHMARK(BM_PlugToEvent)->Apply(changes);
BENCHMARK(BM_UnplugToEvent)->Apply(changes);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    try {
        Site site;
        site.testbed.addRs232Ports();
        site.testbed.addTty("ttyGS0");
        vyn::test::IpSimOptions o;
        vyn::test::IpTerminal t;
        t.source = "198.51.100.30";
        t.name = "Lobby-30";
        o.terminals.push_back(t);
        site.ip = std::make_unique<vyn::test::IpSimulator>(o);
        std::string error;
        if (!site.ip->start(&error)) throw std::runtime_error("IP terminal: " + error);
        // IP rounds of about 0.4 s every 0.5 s: most events come while one runs
        site.watch = std::make_unique<vyn::test::Child>(
            std::vector<std::string>{VYN_DISCOVER_PATH, "watch", "--json", "--interval", "0.5"});
        g_site = &site;
        // the start's IP answer and USB round, before the first change
        for (std::string line;;) {
            if (!site.watch->readLine(line, 30s))
                throw std::runtime_error("watch did not start: " + site.watch->err());
            if (nlohmann::json::parse(line)["round"]["transport"] == "usb") break;
        }
        benchmark::RunSpecifiedBenchmarks();
        std::printf("IP rounds reported while a change was awaited: %lld\n", site.ipRoundsDuring);
        g_site = nullptr;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "watch_latency_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}

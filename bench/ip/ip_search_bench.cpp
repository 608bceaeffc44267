// The IP search against 50 simulated terminals whose replies are all waiting
// in the reply socket before the search starts listening, with room for 64
// records: every one of the 50 must be found in each run, and a run may last
// no longer than the protocol's own time (one 10 ms pause after the single
// request, 19 empty listening slots of 10 ms) plus 0.3 ms per timed wait and
// 2 ms for everything else.
//
// Runs only inside the test sandbox (it refuses otherwise):
//   unshare -rnm tests/support/sandbox.sh ./ip_search_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "ip_terminal.h"
#include "sandbox_guard.h"

namespace {

// Ahead of the library's load hook, which truncates the default log in /tmp.
__attribute__((constructor(101))) void guardBeforeAnything() { vyn::test::requireSandbox(); }

constexpr int kTerminals = 50;
constexpr int kRoom = 64;
constexpr int kRuns = 100;
constexpr int kEmptySlots = kRoom + 5 - kTerminals;  // 19
constexpr double kBoundMs = 10.0 /* pause */ + kEmptySlots * 10.0 + kEmptySlots * 0.3 + 2.0;

void BM_Ip50TerminalsRoomFor64(benchmark::State &state) {
    termsim::IpSimOptions options;
    for (int i = 0; i < kTerminals; ++i) {
        termsim::IpTerminal t;
        t.name = "Terminal" + std::to_string(i);
        t.source = "198.51.100." + std::to_string(10 + i);
        t.mac = {0x02, 0, 0, 0, 0, static_cast<unsigned char>(i)};
        options.terminals.push_back(t);
    }
    termsim::IpSimulator sim(options);
    std::string error;
    if (!sim.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<IPDevice_t> devices(kRoom);
    std::vector<double> ms;
    int fewest = kTerminals, over = 0, late = 0, lateAndOver = 0;
    for (auto _ : state) {
        unsigned int size = kRoom * sizeof(IPDevice_t);
        int count = -1;
        const auto start = std::chrono::steady_clock::now();
        const int result = getIPDevices(devices.data(), &size, &count);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (result != 1) {
            state.SkipWithError("search did not return 1");
            return;
        }
        fewest = std::min(fewest, count);
        ms.push_back(took.count() * 1000.0);
        over += ms.back() > kBoundMs;
        // The set-up this measures: every reply already waiting when the
        // search starts listening, 10 ms after its request. A simulator
        // thread woken late breaks it and lengthens the run; such runs are
        // counted, not dropped.
        if (!sim.waitForAnswered(static_cast<std::size_t>(ms.size()), std::chrono::seconds(1))) {
            state.SkipWithError("the terminals did not answer");
            return;
        }
        const bool wasLate = sim.lastReplyAt() > start + std::chrono::milliseconds(10);
        late += wasLate;
        lateAndOver += wasLate && ms.back() > kBoundMs;
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    state.counters["runs"] = static_cast<double>(ms.size());
    state.counters["found_fewest"] = fewest;
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
    state.counters["bound_ms"] = kBoundMs;
    state.counters["runs_over_bound"] = over;
    state.counters["runs_replies_late"] = late;
    state.counters["runs_late_and_over"] = lateAndOver;
    // The code's own share: what is left of the worst run after the protocol's 200 ms.
    state.counters["max_overhead_ms"] = ms.back() - (10.0 + kEmptySlots * 10.0);
    if (fewest != kTerminals) state.SkipWithError("a run did not find all 50 terminals");
}
BENCHMARK(BM_Ip50TerminalsRoomFor64)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

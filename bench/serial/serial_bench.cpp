// Background name queries overlap: n queries started together cost about one
// query (plus the threads), not n. Also the two pure steps on the way: name
// extraction from a reply and the activated-file grammar.
//
// Terminals are PTYs of the process itself answering 20 ms after "ATI\r";
// only the queries are timed. Runs only inside the test sandbox (the library's
// load hook truncates the default log in /tmp):
//   unshare -rnm tests/support/sandbox.sh ./serial_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "serial/background.h"
#include "serial/companion.h"
#include "store/store.h"
#include "testkit/pty_terminal.h"
#include "testkit/sandbox_guard.h"

using namespace std::chrono_literals;
using vyn::serial::CompNameHandler_t;
using vyn::test::OwnedPty;
using vyn::test::PtyTerminal;
using vyn::test::TerminalStep;

namespace {

__attribute__((constructor(101))) void guardBeforeAnything() { vyn::test::requireSandbox(); }

void BM_BackgroundQueries(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<PtyTerminal>> terminals;
        for (int i = 0; i < n; ++i)
            terminals.push_back(std::make_unique<PtyTerminal>(
                OwnedPty{}, std::vector{TerminalStep::answer("ATI\r", "\r\nT\r\nOK\r\n", 20ms)}));
        std::vector<CompNameHandler_t *> handles(static_cast<std::size_t>(n), nullptr);
        state.ResumeTiming();
        for (int i = 0; i < n; ++i)
            vyn::serial::startGetCompanionName(&handles[static_cast<std::size_t>(i)],
                                               terminals[static_cast<std::size_t>(i)]->slavePath());
        std::string name;
        for (auto *h : handles)
            if (vyn::serial::stopGetCompanionName(h, name) != 1) state.SkipWithError("no name");
        state.PauseTiming();
        for (auto &h : handles) vyn::serial::releaseGetCompanionName(&h);
        terminals.clear();
        state.ResumeTiming();
    }
    state.counters["queries"] = n;
}
BENCHMARK(BM_BackgroundQueries)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExtractName(benchmark::State &state) {
    const std::string reply = "\r\nTERMINAL-0123456789\r\nOK\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(vyn::serial::extractCompanionName(reply));
}
BENCHMARK(BM_ExtractName);

void BM_ParseKeyValues(benchmark::State &state) {
    const std::string line = "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n";
    for (auto _ : state) benchmark::DoNotOptimize(vyn::store::parseKeyValues(line));
}
BENCHMARK(BM_ParseKeyValues);

}  // namespace

BENCHMARK_MAIN();

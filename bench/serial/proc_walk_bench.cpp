// What it would cost a serial search to find the processes that hold one of
// its 32 ports open without any lock: one walk of /proc/<pid>/fd over every
// process, each descriptor's link read and compared with the ports' paths.
// The library does not do this walk (bench/serial/README.md has the figures
// and the reasons); this program measures it on the machine it runs on, with
// a crowd of extra processes that each hold a handful of descriptors.
//
// Only links are read (readlinkat), never a file opened or examined through
// them: a stat through /proc/<pid>/fd/<n> would reach the file itself, and
// hang on a dead network mount. Run inside the sandbox like every benchmark
// (it reads /proc and writes nothing):
//   NET=none unshare -rnm tests/support/sandbox.sh build/bench/serial/proc_walk_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/sandbox_guard.h"

namespace {

__attribute__((constructor(101))) void guardBeforeAnything() { vyn::test::requireSandbox(); }

// The paths a search asks: /dev/ttyS0 .. /dev/ttyS31.
const std::vector<std::string> &portPaths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p;
        for (int i = 0; i < 32; ++i) p.push_back("/dev/ttyS" + std::to_string(i));
        return p;
    }();
    return paths;
}

struct WalkCount {
    long processes = 0;    // /proc/<pid>/fd folders that could be read
    long refused = 0;      // folders the caller may not read (other users' processes)
    long descriptors = 0;  // links read
    long holders = 0;      // descriptors naming one of the ports
};

// One search's walk: every process's descriptors against every port path.
WalkCount walk() {
    WalkCount n;
    DIR *proc = ::opendir("/proc");
    if (!proc) return n;
    const pid_t self = ::getpid();
    char link[4096];
    while (dirent *p = ::readdir(proc)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        if (std::atol(p->d_name) == self) continue;
        const std::string path = std::string("/proc/") + p->d_name + "/fd";
        const int fdDir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) {
            ++n.refused;
            continue;
        }
        DIR *fds = ::fdopendir(fdDir);
        if (!fds) {
            ::close(fdDir);
            continue;
        }
        ++n.processes;
        while (dirent *f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            const ssize_t len = ::readlinkat(fdDir, f->d_name, link, sizeof link);
            if (len <= 0) continue;
            ++n.descriptors;
            const std::string_view target(link, static_cast<std::size_t>(len));
            for (const std::string &port : portPaths())
                if (target == port) {
                    ++n.holders;
                    break;
                }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return n;
}

// Extra processes, each holding `descriptors` open (pipe ends), asleep until
// the benchmark ends.
class Crowd {
  public:
    Crowd(int processes, int descriptors) {
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (int d = 0; d + 1 < descriptors; d += 2) {
                    int ends[2];
                    if (::pipe(ends) != 0) break;
                }
                ::pause();
                ::_exit(0);
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~Crowd() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

  private:
    std::vector<pid_t> children_;
};

// Argument: the extra processes started beside what the machine runs; each
// holds 16 descriptors.
void BM_ProcFdWalk(benchmark::State &state) {
    Crowd crowd(static_cast<int>(state.range(0)), 16);
    WalkCount last;
    for (auto _ : state) {
        last = walk();
        benchmark::DoNotOptimize(last);
    }
    state.counters["processes"] = static_cast<double>(last.processes);
    state.counters["refused"] = static_cast<double>(last.refused);
    state.counters["descriptors"] = static_cast<double>(last.descriptors);
    state.counters["holders"] = static_cast<double>(last.holders);
}
BENCHMARK(BM_ProcFdWalk)->Arg(0)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

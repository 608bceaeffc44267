#!/bin/sh
# Builds and runs every test, in this order:
#   1. the clang-format check of the whole tree (scripts/check-format.sh);
#   2. a plain build (build/) and its whole CTest suite;
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/) and
#      its whole suite;
#   4. a ThreadSanitizer build (build-tsan/) and its concurrency tests;
#   5. a clang build of the fuzz targets (build-fuzz/), each run for a while;
#   6. the plain suite again a few times while a CPU hog keeps every core busy
#      (scripts/stress-test.sh);
#   7. the Debian packages: built, checked by lintian, and the consumers built
#      and run against the unpacked packages (scripts/package-test.sh, build-deb/).
# Every test runs in its own unprivileged sandbox (private network, /dev, /tmp,
# /run, home and /etc). Any failed test or sanitizer report makes the script fail.
#   VYN_FUZZ_SECONDS  seconds per fuzz target (0 skips fuzzing). Default: 60
#                     where every target has a core of its own; on fewer cores
#                     the targets share 60 s per core (at least 20 s each), so
#                     that the step stays at a few minutes on a small machine
#   VYN_STRESS_RUNS   runs of the plain suite under load (default 3; 0 skips)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${VYN_FUZZ_SECONDS:-auto}
stress_runs=${VYN_STRESS_RUNS:-3}

step() { printf '\n=== %s ===\n' "$*"; }

configure_build() {
  dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

run_ctest() {
  dir=$1; shift
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" "$@"
}

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

step "clang-format: the whole tree"
"$root/scripts/check-format.sh"

step "plain build"
# Line tables only (-g1): a failure's backtrace still names every frame's
# file and line, and the tree compiles a quarter faster than with -g.
configure_build build -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
run_ctest build

step "AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build build-asan -DVYN_SANITIZE=address,undefined -DVYN_BUILD_BENCH=OFF
run_ctest build-asan

step "ThreadSanitizer (concurrency tests)"
# Only what the tests labelled concurrency need: each test is its own target
# (with the programs it runs as its dependencies), and the rest of the tree
# would double the time of this step on a small machine.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVYN_SANITIZE=thread -DVYN_BUILD_BENCH=OFF >/dev/null
tsan_tests=$(ctest --test-dir "$root/build-tsan" -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: *//p')
[ -n "$tsan_tests" ] || { echo "test.sh: no test is labelled concurrency" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$root/build-tsan" -j "$jobs" --target $tsan_tests
run_ctest build-tsan -L concurrency

if [ "$fuzz_seconds" != 0 ] && ls "$root"/fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  step "fuzz targets"
  configure_build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVYN_FUZZ=ON -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF -DVYN_BUILD_TOOLS=OFF
  if [ "$fuzz_seconds" = auto ]; then
    targets=$(find "$root/build-fuzz" -type f -name '*_fuzz' -perm -u+x | wc -l)
    fuzz_seconds=60
    [ "$targets" -le "$jobs" ] || fuzz_seconds=$((60 * jobs / targets))
    [ "$fuzz_seconds" -ge 20 ] || fuzz_seconds=20
  fi
  echo "$fuzz_seconds s each, $jobs at a time"
  "$root/fuzz/run-fuzzers.sh" "$root/build-fuzz" "$fuzz_seconds"
fi

if [ "$stress_runs" -gt 0 ]; then
  step "plain suite under load, $stress_runs runs"
  "$root/scripts/stress-test.sh" "$stress_runs" build
fi

step "Debian packages: build, lintian, consumers from the unpacked packages"
"$root/scripts/package-test.sh" "$root/build-deb"

step "all tests passed"

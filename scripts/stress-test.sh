#!/bin/sh
# Runs the whole CTest suite of a build tree RUNS times while a CPU hog keeps
# every core busy three times over, and reports how many runs passed: the
# check that no test depends on the machine being idle.
#
#   scripts/stress-test.sh [RUNS] [BUILD_DIR] [-- CTEST_ARGS...]
#     RUNS        how many times the suite runs (default 10)
#     BUILD_DIR   a configured and built tree (default build), relative to the
#                 repository or absolute
#     CTEST_ARGS  passed to every ctest run, e.g. -- -L concurrency
#   VYN_STRESS_CPUS=0,1   run the suite and the hog on these CPUs only
#                         (taskset -c), as on a small CI machine
#
# The hog is stress-ng (three CPU workers per usable core), or three shell
# busy loops per core where stress-ng is missing; it is stopped on every exit
# of this script. ctest runs with one job per usable core. The output of a
# failed run is kept in BUILD_DIR/stress-logs/<time>-<pid>/. Exit status: 0
# only when every run passed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

runs=10
build=build
case "${1:-}" in
  '' | -*) ;;
  *) runs=$1; shift ;;
esac
case "${1:-}" in
  '' | -*) ;;
  *) build=$1; shift ;;
esac
if [ "${1:-}" = "--" ]; then shift; fi
case "$runs" in
  '' | *[!0-9]*) echo "stress-test: RUNS must be a number, not '$runs'" >&2; exit 2 ;;
esac
case "$build" in
  /*) dir=$build ;;
  *) dir=$root/$build ;;
esac
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "stress-test: $dir is not a built CTest tree (configure and build it first)" >&2
  exit 2
fi

cpus=${VYN_STRESS_CPUS:-}
if [ -n "$cpus" ]; then
  pin="taskset -c $cpus"
else
  pin=""
fi
# nproc counts the CPUs this process may run on, so under taskset it gives the
# pinned count.
cores=$($pin nproc)
workers=$((3 * cores))

# The same sanitizer settings as scripts/test.sh.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

hogs=""
stop_hog() {
  for p in $hogs; do kill "$p" 2>/dev/null || true; done
  for p in $hogs; do wait "$p" 2>/dev/null || true; done
  hogs=""
}
trap stop_hog EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if command -v stress-ng >/dev/null 2>&1; then
  # The time-out only bounds a hog whose script was killed outright.
  $pin stress-ng --cpu "$workers" --timeout 6h --quiet &
  hogs=$!
  what="stress-ng --cpu $workers"
else
  # Each loop ends by itself once this script is gone.
  parent=$$
  i=0
  while [ "$i" -lt "$workers" ]; do
    $pin sh -c "while kill -0 $parent 2>/dev/null; do :; done" &
    hogs="$hogs $!"
    i=$((i + 1))
  done
  what="$workers busy loops"
fi
echo "stress-test: $runs runs of $dir on $cores CPU(s)${cpus:+ ($cpus)} under $what"

logs=$dir/stress-logs/$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$logs"
passed=0
n=1
while [ "$n" -le "$runs" ]; do
  log=$logs/run-$n.log
  if $pin ctest --test-dir "$dir" --output-on-failure -j "$cores" "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "run $n: passed ($(grep -o 'Total Test time (real) = *[0-9.]* sec' "$log" | sed 's/.*= *//'))"
    rm -f "$log"
  else
    echo "run $n: FAILED, output in $log"
    sed -n '/The following tests FAILED/,$p' "$log"
  fi
  n=$((n + 1))
done
rmdir "$logs" 2>/dev/null || true

stop_hog
echo "$passed of $runs passed"
[ "$passed" -eq "$runs" ]

#!/bin/sh
# Runs every *_fuzz target of a fuzz build for a bounded time, all at once
# (one process each, at most the number of processors), each inside its own
# sandbox: the targets carry the library's load hook, which truncates the
# default log under /tmp, so they never run in the machine's namespaces.
# Fails when any target reports a finding (crash, sanitizer report, leak,
# time-out, broken property) or cannot start.
#   run-fuzzers.sh <fuzz-build-dir> <seconds per target>
# Environment: VYN_FUZZ_JOBS  parallel targets (default: nproc)
#              VYN_FUZZ_WORK  where corpora, logs and findings go
#                             (default: <fuzz-build-dir>/fuzz-work; never under /tmp)
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 <fuzz-build-dir> <seconds>" >&2; exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
work=${VYN_FUZZ_WORK:-$build/fuzz-work}
jobs=${VYN_FUZZ_JOBS:-$(nproc)}
case "$work" in /tmp|/tmp/*) echo "$0: the work folder must not be under /tmp (the sandbox hides it)" >&2; exit 2 ;; esac

targets=$(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
if [ -z "$targets" ]; then
  echo "$0: no *_fuzz target under $build" >&2; exit 1
fi
mkdir -p "$work"

# One target: a working corpus seeded from the checked-in seeds (new inputs go
# there, the seeds stay as they are), findings under findings/<target>/.
run_one() {
  bin=$1; name=$(basename "$bin")
  seeds=$root/fuzz/corpus/$name
  corpus=$work/corpus/$name; findings=$work/findings/$name; log=$work/$name.log
  mkdir -p "$corpus" "$findings"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  max_len=4096
  [ -f "$root/fuzz/corpus/$name.max_len" ] && max_len=$(cat "$root/fuzz/corpus/$name.max_len")
  NET=none UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    unshare -rnm "$root/tests/support/sandbox.sh" "$bin" \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
}

status=0
pids=""; names=""
running=0
for bin in $targets; do
  ( if run_one "$bin"; then echo ok >"$work/$(basename "$bin").rc"; else echo fail >"$work/$(basename "$bin").rc"; fi ) &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait; running=0; fi
done
wait

for bin in $targets; do
  name=$(basename "$bin")
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" = ok ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)
    echo "fuzz $name: no finding in ${seconds}s (${runs:-?} inputs)"
  else
    status=1
    echo "fuzz $name: FINDING (log $work/$name.log, inputs in $work/findings/$name/)"
    tail -n 40 "$work/$name.log" | sed 's/^/    /'
  fi
done
exit $status

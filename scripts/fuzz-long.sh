#!/bin/sh
# Long fuzzing session: builds the fuzz targets (clang, libFuzzer, ASan+UBSan)
# and runs each of them for a long time inside the sandbox, keeping the grown
# corpora between sessions. Worth running before a release and after any change
# to a parser; CI runs the same targets for a minute each.
#   scripts/fuzz-long.sh [seconds per target, default 3600]
# Environment: VYN_FUZZ_JOBS  targets run at once (default: nproc)
#              VYN_FUZZ_WORK  corpora, logs and findings (default: build-fuzz-long/fuzz-work)
# A finding leaves its input under <work>/findings/<target>/; replay it with
#   NET=none unshare -rnm tests/support/sandbox.sh <build>/fuzz/.../<target> <input>
# and, once understood, add it to fuzz/corpus/<target>/ so the seed replay keeps it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3600}
build=$root/build-fuzz-long
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVYN_FUZZ=ON -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF -DVYN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exec "$root/fuzz/run-fuzzers.sh" "$build" "$seconds"

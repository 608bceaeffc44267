#!/bin/sh
# Instructions (and, with CACHE=1, simulated cache misses) of one iteration of
# one tlv_bench benchmark inside the named functions, under valgrind's
# callgrind: repeatable where wall time on a shared machine is not.
#   bench/tlv/instructions.sh build/bench/tlv/tlv_bench unserialize/tlv/deep \
#       'TlvTree_Unserialize' 'TlvTree_Release'
#   bench/tlv/instructions.sh build/bench/tlv/tlv_bench unserialize/floor/wide '*allocationFloor*'
# The set-up (every workload built and serialized once) is measured alone and
# subtracted, so the figure is one call of the benchmark's body.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 <tlv_bench> <benchmark name> <function pattern>..." >&2; exit 2
fi
bin=$1; name=$2; shift 2
toggles=""
for f in "$@"; do toggles="$toggles --toggle-collect=$f"; done
cache=""
[ "${CACHE:-0}" = 1 ] && cache="--cache-sim=yes --D1=32768,8,64 --LL=33554432,16,64"
out=$(mktemp -d "${TMPDIR:-/tmp}/instructions.XXXXXX")
trap 'rm -rf "$out"' EXIT
summary() {
  # shellcheck disable=SC2086
  valgrind --tool=callgrind $cache --callgrind-out-file="$out/cg" $toggles "$bin" \
    --benchmark_filter="$1" --benchmark_min_time=0.000001 >/dev/null 2>&1
  grep '^events:' "$out/cg" | cut -d' ' -f2-
  grep '^summary:' "$out/cg" | cut -d' ' -f2-
}
summary "^$name\$" >"$out/a"
summary '^none$' >"$out/b"
python3 - "$name" "$out/a" "$out/b" <<'PY'
import sys
name, a, b = sys.argv[1], open(sys.argv[2]).read().split("\n"), open(sys.argv[3]).read().split("\n")
events = a[0].split()
x = [int(v) for v in a[1].split()]
y = [int(v) for v in b[1].split()] if len(b) > 1 and b[1] else []
y += [0] * (len(x) - len(y))
print(name, " ".join(f"{e}={p - q}" for e, p, q in zip(events, x, y)))
PY

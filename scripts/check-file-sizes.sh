#!/bin/sh
# A house rule: no source file of the library, its tools or the test kit
# grows past 450 lines; a file that would is split by what it does before it
# lands.
#   scripts/check-file-sizes.sh [ROOT]   (ROOT: the tree's top, default: ..)
# Prints every file over the limit and exits 1 if there is one.
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
limit=450
cd "$root"
over=0
for f in $(find src tools testkit -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort); do
  n=$(wc -l < "$f")
  if [ "$n" -gt "$limit" ]; then
    echo "check-file-sizes: $f has $n lines (at most $limit)" >&2
    over=$((over + 1))
  fi
done
[ "$over" -eq 0 ] || exit 1
echo "check-file-sizes: every file of src/, tools/ and testkit/ within $limit lines"

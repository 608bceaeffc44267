#!/bin/sh
# Checks that the C and C++ sources are clang-format clean (.clang-format at
# the tree's top). Prints every file that is not, with the changes
# clang-format would make, and fails if there is one.
#   scripts/check-format.sh [DIR...]   (default: include src tools tests bench fuzz bindings)
#   CLANG_FORMAT                       the program to use (default: clang-format)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
clang_format=${CLANG_FORMAT:-clang-format}
if [ $# -eq 0 ]; then
  set -- include src tools tests bench fuzz bindings
fi

files=$(git ls-files -- "$@" | grep -E '\.(c|cc|cpp|h|hh|hpp)$' || true)
bad=0
for f in $files; do
  if ! "$clang_format" --style=file "$f" | diff -u --label "$f" --label "$f (clang-format)" "$f" - ; then
    bad=$((bad + 1))
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "check-format: $bad file(s) not clang-format clean" >&2
  exit 1
fi
echo "check-format: $(echo "$files" | wc -w) files clean"

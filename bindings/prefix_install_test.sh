#!/bin/sh
# Runs the block of docs/integration.md that says what a host sets after a
# prefix install, exactly as it stands there, from a fresh prefix in a
# private home: the install, the variables of each language, and the C,
# Python and Java examples, inside vyn-testbed (simulated terminals: one IP,
# one RS232). Then checks what each printed, and that the prefix's tools use
# the prefix's library with none of those variables.
#   prefix_install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR VYN_TESTBED
set -eu
src=$1 build=$2 work=$3 testbed=$4
fail() { echo "prefix install test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# the block after the marker, between its fences
awk '/<!-- prefix-install:/ { on = 1; next }
     on && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/docs/integration.md" >"$work/block.sh"
[ -s "$work/block.sh" ] || fail "no prefix-install block in docs/integration.md"
grep -q 'cmake --install build' "$work/block.sh" || fail "the block does not install"

# the guide's "build" is the build tree; the check after the block runs in
# the same private home, where the prefix is
ln -s "$build" "$work/build"
cat >"$work/run.sh" <<'RUN'
set -eu
[ ! -e "$HOME/opt/vyn" ] || { echo "$HOME/opt/vyn exists: the prefix is not fresh"; exit 1; }
(env -u PYTHONPATH -u CLASSPATH -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH \
   -u VYNUTILITIES_LIBRARY sh -eu ./block.sh)
prefix=$HOME/opt/vyn
used=$(LD_DEBUG=files "$prefix/bin/vyn-discover" activated 2>&1 >/dev/null \
  | sed -n 's/.*calling init: \(.*libVynUtilities\.so\.1\)$/\1/p' | head -n 1)
echo "vyn-discover loaded $(readlink -f "$used")"
echo "its own: $(readlink -f "$prefix/lib/libVynUtilities.so.1")"
RUN
# The install writes its manifest into the build tree: vyn-testbed overlays
# the whole tree (the rest of the machine is read-only inside), and the block
# runs from the work folder within it.
case "$work/" in "$build"/*) ;; *) fail "WORK_DIR must lie in BUILD_DIR" ;; esac
"$testbed" --quiet --workdir "$build" --ip Lobby-1 --rs232 ttyS1,name=Till-1 -- \
  sh -euc 'cd "$0" && sh -eu ./run.sh' "$work" \
  >"$work/out" 2>&1 || { cat "$work/out"; fail "the guide's block failed"; }
cat "$work/out"
[ "$(grep -c '^activated: Till-1 (type 2)$' "$work/out")" = 3 ] \
  || fail "not every example host activated Till-1"
for kind in ip rs232; do
  [ "$(grep -c "^$kind " "$work/out")" = 3 ] || fail "not every example host listed its $kind terminal"
done
own=$(sed -n 's/^its own: //p' "$work/out")
[ -n "$own" ] && grep -qx "vyn-discover loaded $own" "$work/out" \
  || fail "the prefix's vyn-discover did not load the prefix's library"
echo "prefix install test: ok"

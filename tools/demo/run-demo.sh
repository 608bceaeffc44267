#!/bin/sh
# Builds the project and runs the demo in a private sandbox, where vyn-demo
# starts vyn-testbed with the terminals: its own network (three simulated IP
# terminals), its own /tmp, home and /etc, and umockdev in front of /dev and
# /sys (two USB terminals, 32 RS232 ports with two terminals). Nothing of the machine is touched: no real network, serial port,
# home, /tmp or /etc. Works as an ordinary user and as root.
#   tools/demo/run-demo.sh [BUILD_DIR]      (default: ./build of the checkout)
#   VYN_DEMO_NO_BUILD=1                     use the build as it is
#   VYN_DEMO_TARGETS="vyn-demo"             build only these targets (default: all)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd -P)
build=${1:-$root/build}

if [ "${VYN_DEMO_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "run-demo: configuring $build"
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
  fi
  echo "run-demo: building"
  if [ -n "${VYN_DEMO_TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$build" --target $VYN_DEMO_TARGETS
  else
    cmake --build "$build"
  fi
fi
build=$(cd "$build" && pwd -P)
for f in "$build/tools/demo/vyn-demo" "$build/tools/vyn-discover/vyn-discover" \
         "$build/tools/testbed/vyn-testbed"; do
  [ -x "$f" ] || { echo "run-demo: $f is missing; build the project first" >&2; exit 2; }
done
command -v umockdev-wrapper >/dev/null || { echo "run-demo: umockdev-wrapper is missing (scripts/setup.sh installs it)" >&2; exit 2; }

# The sandbox mounts private file systems over /tmp and the home directory.
# A checkout or build under either would vanish with them, so such trees are
# reached through bind mounts made first, inside the same private mount
# namespace (they vanish with it too).
home=$(getent passwd "$(id -u)" | cut -d: -f6)
hidden() {
  case "$1/" in
    /tmp/*) return 0 ;;
    "$home"/*) [ -n "$home" ] && [ "$home" != / ] && return 0 ;;
  esac
  return 1
}

if ! hidden "$root" && ! hidden "$build"; then
  exec unshare -rnm "$root/tests/support/sandbox.sh" umockdev-wrapper "$build/tools/demo/vyn-demo"
fi

base=""
for d in /mnt /media /srv /opt; do
  if [ -d "$d" ] && ! hidden "$d"; then base=$d; break; fi
done
[ -n "$base" ] || { echo "run-demo: no directory to mount the tree on; move it out of $home and /tmp" >&2; exit 2; }
exec unshare -rnm sh -c '
  set -e
  base=$1 root=$2 build=$3
  mount -t tmpfs tmpfs "$base"
  mkdir "$base/src" "$base/build"
  mount --bind "$root" "$base/src"
  mount --bind "$build" "$base/build"
  # the binaries look for the library where it was built; show them the new place
  export LD_LIBRARY_PATH="$base/build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  exec "$base/src/tests/support/sandbox.sh" umockdev-wrapper "$base/build/tools/demo/vyn-demo"
' run-demo "$base" "$root" "$build"

#!/bin/sh
# Installs the build into a prefix inside the build tree, checks what lands
# there, and builds and runs two consumers against it: a C program through
# pkg-config (and the C example of the docs), a C++ program through
# find_package(VynUtilities). Runs inside the test sandbox, since the
# consumers load the library (whose load hook truncates its log in /tmp).
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR [EXTRA_FLAGS]
set -eu
build=$1 src=$2 work=$3 flags=${4:-}
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"

libdir=$prefix/lib
for f in lib/libVynUtilities.so.1.0.0 lib/libVynUtilities.so.1 lib/libVynUtilities.so \
         include/vynutilities/VynUtilities.h include/vynutilities/TlvTree.h \
         lib/pkgconfig/vynutilities.pc \
         lib/cmake/VynUtilities/VynUtilitiesConfig.cmake \
         lib/cmake/VynUtilities/VynUtilitiesConfigVersion.cmake \
         lib/cmake/VynUtilities/VynUtilitiesTargets.cmake \
         bin/vyn-discover share/VynUtilities/udev/60-vynutilities.rules \
         share/VynUtilities/vyn-discover.schema.json \
         share/man/man1/vyn-discover.1 share/man/man1/vyn-terminal-sim.1 share/man/man3/libVynUtilities.3 \
         share/bash-completion/completions/vyn-discover share/bash-completion/completions/vyn-terminal-sim \
         share/doc/VynUtilities/api.md share/doc/VynUtilities/examples/find_terminals.c; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -L "$libdir/libVynUtilities.so" ] || fail "libVynUtilities.so is not the development link"
# the headers keep out of the default include path
[ ! -e "$prefix/include/VynUtilities.h" ] || fail "a header lies in include/ itself"
soname=$(readelf -d "$libdir/libVynUtilities.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libVynUtilities.so.1" ] || fail "soname is '$soname'"

# pkg-config: the C consumer and the docs' example
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion vynutilities)" = "1.0.0" ] || fail "pkg-config version"
cflags=$(pkg-config --cflags vynutilities)
libs=$(pkg-config --libs vynutilities)
incdir=$(pkg-config --variable=includedir vynutilities)
[ "$(cd "$incdir" && pwd -P)" = "$(cd "$prefix/include/vynutilities" && pwd -P)" ] \
  || fail "pkg-config includedir is '$incdir'"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $flags $cflags "$src/tests/tools/consumers/pkgconfig/consumer.c" \
   $libs -Wl,-rpath,"$libdir" -o "$work/c-consumer" || fail "the pkg-config consumer does not build"
"$work/c-consumer" || fail "the pkg-config consumer failed"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $flags $cflags "$prefix/share/doc/VynUtilities/examples/find_terminals.c" \
   $libs -Wl,-rpath,"$libdir" -o "$work/find_terminals" || fail "the docs' C example does not build"
# the IP search only: the sandbox's network has no terminal, and USB and
# RS232 searches would reach this machine's own ports
"$work/find_terminals" ip >"$work/find_terminals.out" || fail "the docs' C example failed"
grep -q "0 terminal(s)" "$work/find_terminals.out" || fail "the docs' C example printed: $(cat "$work/find_terminals.out")"
grep -q "activated: Consumer-T1 (type 3)" "$work/find_terminals.out" || fail "no activated terminal"

# find_package: the C++ consumer
cmake -S "$src/tests/tools/consumers/cmake" -B "$work/cmake-consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      >"$work/cmake-consumer.log" 2>&1 || { cat "$work/cmake-consumer.log"; fail "find_package failed"; }
cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1 \
  || { cat "$work/cmake-consumer.log"; fail "the CMake consumer does not build"; }
"$work/cmake-consumer/consumer" || fail "the CMake consumer failed"

# the installed tool finds the installed library by itself
"$prefix/bin/vyn-discover" --help >/dev/null || fail "the installed vyn-discover does not start"
[ "$("$prefix/bin/vyn-discover" --version)" = "vyn-discover 1.0.0" ] || fail "vyn-discover --version"
[ "$("$prefix/bin/vyn-terminal-sim" --version)" = "vyn-terminal-sim 1.0.0" ] || fail "vyn-terminal-sim --version"
# (it loads the library by its soname for the commands that use it: the
# loader's trace names the file it opened)
used=$(LD_DEBUG=files "$prefix/bin/vyn-discover" activated 2>&1 >/dev/null \
  | sed -n 's/.*calling init: \(.*libVynUtilities\.so\.1\)$/\1/p' | head -n 1)
[ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$libdir/libVynUtilities.so.1")" ] \
  || fail "the installed vyn-discover uses '$used', not the installed library"
echo "install test: ok"

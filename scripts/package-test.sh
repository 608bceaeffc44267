#!/bin/sh
# Builds the Debian packages (debian/, dpkg-buildpackage and debhelper) from a
# copy of the source tree, so that dpkg-buildpackage's output, which lands in
# the parent folder of the source, stays inside WORK_DIR. Then checks them as
# a distributor would: lintian, their contents and control fields, and a host
# built and run against the unpacked packages. Nothing is installed on the
# machine: the packages are unpacked with dpkg-deb -x into WORK_DIR/root, and
# everything that loads the library runs inside the test sandbox.
#   package-test.sh [WORK_DIR]    (default: build-deb in the source tree)
# Results: WORK_DIR/debs (the source package, the .deb files with their debug
# symbols, .changes, .buildinfo).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-deb}
jobs=$(nproc)

fail() { echo "package test: $*" >&2; exit 1; }
note() { echo "package test: $*"; }

# The sandbox mounts its own /tmp, which would hide WORK_DIR from the programs run there.
case "$work" in /tmp | /tmp/*) fail "WORK_DIR must lie outside /tmp" ;; esac

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
src=$work/src/vynutilities-$version
debs=$work/debs
unpack=$work/root
rm -rf "$work"
mkdir -p "$src" "$debs" "$unpack"

# The source: what git tracks or would track (build trees and artefacts are
# ignored); a plain copy without the build trees where there is no git.
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  # shellcheck disable=SC2016
  (cd "$root" && git ls-files -z -co --exclude-standard | xargs -0 sh -c \
    'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\n" "$f"; done; true' sh) >"$work/files"
  tar -C "$root" -cf - -T "$work/files" | tar -C "$src" -xf -
else
  tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./.cache -cf - . | tar -C "$src" -xf -
fi

note "building the packages (log: $work/build.log)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1 \
  || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage failed"; }
for f in "$work"/src/*.deb "$work"/src/*.ddeb "$work"/src/*.changes "$work"/src/*.buildinfo \
         "$work"/src/*.dsc "$work"/src/*.tar.*; do
  if [ -e "$f" ]; then mv "$f" "$debs/"; fi
done

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
lib=$debs/libvynutilities1_${version}_$arch.deb
dev=$debs/libvynutilities-dev_${version}_$arch.deb
tools=$debs/vynutilities-tools_${version}_$arch.deb
for p in "$lib" "$dev" "$tools"; do [ -f "$p" ] || fail "no $(basename "$p")"; done

contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
contents "$lib" >"$work/lib.list"
contents "$dev" >"$work/dev.list"
contents "$tools" >"$work/tools.list"

# lintian, on the .changes (the source package and every binary package): no
# error, no warning, no hardening tag. Overrides live in
# debian/*.lintian-overrides, each with its reason beside it.
# Until the tools' manual pages are installed (COMPONENT tools), no-manual-page
# is expected for them, and only then; once any page is in the package, the
# tag fails like every other warning.
lintian -I --tag-display-limit 0 "$debs"/*.changes >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
allowed='^$'
if ! grep -q '^/usr/share/man/man1/.' "$work/tools.list"; then
  allowed='^W: vynutilities-tools: no-manual-page '
  grep -q "$allowed" "$work/lintian.txt" && note "no-manual-page tolerated: the tools package has no manual pages yet"
fi
bad=$(grep -E '^(E|W): |hardening-|^[Ll]intian|internal error' "$work/lintian.txt" | grep -v "$allowed" || true)
[ -z "$bad" ] || fail "lintian found:
$bad"

# Contents: each package holds its component, and only it.
has() { grep -qx "$2" "$work/$1.list" || fail "$1 package lacks $2"; }
lacks() { ! grep -q "$2" "$work/$1.list" || fail "$1 package holds $(grep "$2" "$work/$1.list" | head -n 1)"; }
libdir=/usr/lib/$multiarch
has lib "$libdir/libVynUtilities.so.$version"
has lib "$libdir/libVynUtilities.so.1"
has lib /usr/share/doc/libvynutilities1/copyright
lacks lib '\.so$'
lacks lib '^/usr/include'
for f in "$libdir/libVynUtilities.so" "$libdir/pkgconfig/vynutilities.pc" \
         /usr/include/vynutilities/VynUtilities.h /usr/include/vynutilities/TlvTree.h \
         "$libdir/cmake/VynUtilities/VynUtilitiesConfig.cmake" \
         "$libdir/cmake/VynUtilities/VynUtilitiesConfigVersion.cmake" \
         "$libdir/cmake/VynUtilities/VynUtilitiesTargets.cmake" \
         /usr/share/doc/libvynutilities-dev/examples/find_terminals.c \
         /usr/share/doc/libvynutilities-dev/copyright; do
  has dev "$f"
done
lacks dev '\.so\.'
lacks dev '^/usr/include/[^/]*\.h$'
lacks dev '^/usr/bin'
for f in /usr/bin/vyn-discover /usr/bin/vyn-terminal-sim \
         /usr/share/VynUtilities/udev/60-vynutilities.rules \
         /usr/share/doc/vynutilities-tools/copyright; do
  has tools "$f"
done
lacks tools '^/usr/lib/'
lacks tools '^/usr/include'
lacks tools '^/lib/udev/rules.d'

# Control fields and control files
[ "$(dpkg-deb -f "$lib" Multi-Arch)" = same ] || fail "the runtime package is not Multi-Arch: same"
dpkg-deb -f "$tools" Depends | grep -q "libvynutilities1 (= $version)" \
  || fail "vynutilities-tools does not depend on libvynutilities1 (= $version)"
dpkg-deb -f "$dev" Depends | grep -q "libvynutilities1 (= $version)" \
  || fail "libvynutilities-dev does not depend on libvynutilities1 (= $version)"
mkdir -p "$work/control"
dpkg-deb -e "$lib" "$work/control/lib"
grep -qx 'activate-noawait ldconfig' "$work/control/lib/triggers" || fail "no ldconfig trigger"
grep -q "^libVynUtilities.so.1 libvynutilities1 " "$work/control/lib/symbols" || fail "no symbols file"
grep -q "^libVynUtilities 1 libvynutilities1 " "$work/control/lib/shlibs" || fail "no shlibs file"

for p in "$lib" "$dev" "$tools"; do dpkg-deb -x "$p" "$unpack"; done

# Hardening beyond lintian's view: full RELRO, BIND_NOW, no search path, the
# stack protector and the fortified functions.
for f in "$unpack$libdir/libVynUtilities.so.$version" "$unpack/usr/bin/vyn-discover" \
         "$unpack/usr/bin/vyn-terminal-sim"; do
  name=$(basename "$f")
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$name has no RELRO"
  readelf -dW "$f" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "$name is not linked with BIND_NOW"
  ! readelf -dW "$f" | grep -q 'RPATH\|RUNPATH' || fail "$name has a library search path"
  nm -D --undefined-only "$f" | grep -q '__stack_chk_fail' || fail "$name has no stack protector"
done
nm -D --undefined-only "$unpack$libdir/libVynUtilities.so.$version" | grep -q '__.*_chk@' \
  || fail "the library uses no fortified function"

# A C host against the unpacked -dev package, through pkg-config: the .pc file
# says prefix /usr, the sysroot puts it under WORK_DIR/root. libudev (required
# by the .pc file) comes from the machine's own pkg-config folders.
grep -qx 'prefix=/usr' "$unpack$libdir/pkgconfig/vynutilities.pc" || fail "the .pc file's prefix is not /usr"
sys_pc=$(pkg-config --variable pc_path pkg-config)
export PKG_CONFIG_SYSROOT_DIR="$unpack"
export PKG_CONFIG_LIBDIR="$unpack$libdir/pkgconfig:$unpack/usr/share/pkgconfig:$sys_pc"
cflags=$(pkg-config --cflags vynutilities) || fail "pkg-config --cflags vynutilities failed"
libs=$(pkg-config --libs vynutilities) || fail "pkg-config --libs vynutilities failed"
case " $cflags " in *" -I$unpack/usr/include/vynutilities "*) ;; *) fail "pkg-config --cflags gave '$cflags'" ;; esac
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $cflags "$root/tests/tools/consumers/pkgconfig/consumer.c" $libs \
   -o "$work/c-consumer" || fail "the C consumer does not build against the unpacked packages"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $cflags \
   "$unpack/usr/share/doc/libvynutilities-dev/examples/find_terminals.c" $libs \
   -o "$work/find_terminals" || fail "the packaged example does not build"

# A C++ host through the packaged CMake package
if ! { cmake -S "$root/tests/tools/consumers/cmake" -B "$work/cmake-consumer" -G Ninja \
          -DCMAKE_PREFIX_PATH="$unpack/usr" && cmake --build "$work/cmake-consumer"; } \
     >"$work/cmake-consumer.log" 2>&1; then
  cat "$work/cmake-consumer.log"
  fail "the CMake consumer does not build against the unpacked packages"
fi

# Run them, and vyn-discover, in the sandbox with the unpacked library: the
# consumer activates a terminal, vyn-discover reads it back. LD_DEBUG shows
# which library file the dynamic loader really started.
# shellcheck disable=SC2016
NET=none unshare -rnm "$root/tests/support/sandbox.sh" sh -c '
  set -eu
  work=$1 lib=$2 bin=$3
  export LD_LIBRARY_PATH=$lib
  "$work/c-consumer"
  "$work/cmake-consumer/consumer"
  LD_DEBUG=libs "$bin/vyn-discover" activated >"$work/activated.out" 2>"$work/activated.debug"
' sh "$work" "$unpack$libdir" "$unpack/usr/bin" || fail "a program failed with the unpacked packages"
grep -q '^Consumer-T1 (ip)$' "$work/activated.out" \
  || fail "vyn-discover activated printed: $(cat "$work/activated.out")"
grep -q "calling init: $unpack$libdir/libVynUtilities.so.1\$" "$work/activated.debug" \
  || fail "vyn-discover did not load the unpacked library: $(grep -i vynutilities "$work/activated.debug" | head -n 5)"
note "ok ($(cd "$debs" && echo *.deb))"

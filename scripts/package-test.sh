#!/bin/sh
# Builds the Debian packages (debian/, dpkg-buildpackage and debhelper) from a
# copy of the source tree, so that dpkg-buildpackage's output, which lands in
# the parent folder of the source, stays inside WORK_DIR. Then checks them as
# a distributor would: lintian, their contents and control fields, a host
# built and run against the unpacked packages, and the distribution's own
# tests (debian/tests, autopkgtest) run against them. Nothing is installed on the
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
# with the distribution's own programs only, as a build daemon has them: an
# interpreter of a version manager earlier on PATH (pyenv) has neither
# Debian's build modules nor its installation layout
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="parallel=$jobs" \
   dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1 \
  || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage failed"; }
for f in "$work"/src/*.deb "$work"/src/*.ddeb "$work"/src/*.changes "$work"/src/*.buildinfo \
         "$work"/src/*.dsc "$work"/src/*.tar.*; do
  if [ -e "$f" ]; then mv "$f" "$debs/"; fi
done

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
lib=$debs/libvynutilities1_${version}_$arch.deb
dev=$debs/libvynutilities-dev_${version}_$arch.deb
tools=$debs/vynutilities-tools_${version}_$arch.deb
testbed=$debs/vynutilities-testbed_${version}_$arch.deb
py=$debs/python3-vynutilities_${version}_all.deb
java=$debs/libvynutilities-java_${version}_all.deb
doc=$debs/libvynutilities-doc_${version}_all.deb
for p in "$lib" "$dev" "$tools" "$testbed" "$py" "$java" "$doc"; do [ -f "$p" ] || fail "no $(basename "$p")"; done

contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
contents "$lib" >"$work/lib.list"
contents "$dev" >"$work/dev.list"
contents "$tools" >"$work/tools.list"
contents "$testbed" >"$work/testbed.list"
contents "$py" >"$work/py.list"
contents "$java" >"$work/java.list"
contents "$doc" >"$work/doc.list"

# lintian, on the .changes (the source package and every binary package): no
# error, no warning, no hardening tag. Overrides live in
# debian/*.lintian-overrides, each with its reason beside it.
# Until a tool's manual page is installed (COMPONENT tools or testbed),
# no-manual-page is expected for that program, and only for it; once its page
# is in the package, the tag fails like every other warning.
lintian -I --tag-display-limit 0 "$debs"/*.changes >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
allowed='^$'
for package in tools testbed; do
  sed -n 's|^/usr/bin/||p' "$work/$package.list" | while read -r program; do
    if ! grep -q "^/usr/share/man/man1/$program\.1\.gz\$" "$work/$package.list"; then
      echo "^W: vynutilities-$package: no-manual-page \[usr/bin/$program\]\$"
    fi
  done
done >"$work/no-manual-page.tags"
while read -r tag; do
  allowed="$allowed|$tag"
  grep -q "$tag" "$work/lintian.txt" && note "no-manual-page tolerated: $tag (no manual page yet)"
done <"$work/no-manual-page.tags"
bad=$(grep -E '^(E|W): |hardening-|^[Ll]intian|internal error' "$work/lintian.txt" | grep -Ev "$allowed" || true)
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
         /usr/share/man/man1/vyn-discover.1.gz /usr/share/man/man1/vyn-terminal-sim.1.gz \
         /usr/share/bash-completion/completions/vyn-discover \
         /usr/share/bash-completion/completions/vyn-terminal-sim \
         /usr/share/VynUtilities/udev/60-vynutilities.rules \
         /usr/share/doc/vynutilities-tools/copyright; do
  has tools "$f"
done
lacks tools '^/usr/lib/'
lacks tools '^/usr/include'
lacks tools '^/lib/udev/rules.d'
lacks tools 'testbed\|sandbox'
for f in /usr/bin/vyn-testbed /usr/libexec/vynutilities/sandbox.sh \
         /usr/share/man/man1/vyn-testbed.1.gz /usr/share/bash-completion/completions/vyn-testbed \
         /usr/share/doc/vynutilities-testbed/copyright; do
  has testbed "$f"
done
lacks testbed '^/usr/lib/'
lacks testbed 'vyn-discover\|vyn-terminal-sim'
pydir=/usr/lib/python3/dist-packages/vynutilities
for f in "$pydir/__init__.py" "$pydir/_native.py" "$pydir/terminals.py" "$pydir/tlv.py" \
         "$pydir/py.typed" /usr/share/doc/python3-vynutilities/copyright; do
  has py "$f"
done
has py "$pydir-$version.dist-info/METADATA"
lacks py '__pycache__\|\.pyc$'
lacks py '^/usr/lib/python3\.'
lacks py '^/usr/lib/[^p]'
has java "/usr/share/java/vynutilities-$version.jar"
has java /usr/share/java/vynutilities.jar
has java /usr/share/doc/libvynutilities-java/copyright
lacks java '^/usr/lib'
dpkg-deb -c "$java" | grep -q " \./usr/share/java/vynutilities\.jar -> vynutilities-$version\.jar\$" \
  || fail "vynutilities.jar is not a link to vynutilities-$version.jar"
# the Maven repository layout: the pom, the jar (a link), its sources and javadoc
mvn_dir=/usr/share/maven-repo/org/example/vynutilities/vynutilities
for v in "$version" debian; do
  for f in "$v.pom" "$v.jar" "$v-sources.jar" "$v-javadoc.jar"; do has java "$mvn_dir/$v/vynutilities-$f"; done
done
# The API reference: Doxygen's HTML (built with no warning, or the package
# build fails) and its doc-base registration
docdir=/usr/share/doc/libvynutilities-doc
for f in "$docdir/html/index.html" "$docdir/html/VynUtilities_8h.html" "$docdir/html/TlvTree_8h.html" \
         "$docdir/html/structIPDevice__t.html" "$docdir/html/structSerialDevice__t.html" \
         "$docdir/html/structsTLV__TREE__NODE.html" "$docdir/copyright"; do
  has doc "$f"
done
grep -q '^/usr/share/doc-base/libvynutilities' "$work/doc.list" || fail "the doc package registers no doc-base document"
lacks doc '\.md5$\|\.map$'
lacks doc '^/usr/lib\|^/usr/include\|^/usr/bin'
[ "$(dpkg-deb -f "$doc" Architecture)" = all ] || fail "libvynutilities-doc is not Architecture: all"
[ "$(dpkg-deb -f "$doc" Section)" = doc ] || fail "libvynutilities-doc is not in Section: doc"

# Control fields and control files
[ "$(dpkg-deb -f "$lib" Multi-Arch)" = same ] || fail "the runtime package is not Multi-Arch: same"
dpkg-deb -f "$tools" Depends | grep -q "libvynutilities1 (= $version)" \
  || fail "vynutilities-tools does not depend on libvynutilities1 (= $version)"
dpkg-deb -f "$dev" Depends | grep -q "libvynutilities1 (= $version)" \
  || fail "libvynutilities-dev does not depend on libvynutilities1 (= $version)"
# The tools need nothing of the test bed; the test bed needs umockdev's
# preload, ip, mount, and vyn-terminal-sim of the same build.
for field in Depends Recommends; do
  ! dpkg-deb -f "$tools" $field | grep -q "umockdev\|iproute2\|glib" \
    || fail "vynutilities-tools $field: $(dpkg-deb -f "$tools" $field)"
done
for want in umockdev iproute2 mount "vynutilities-tools (= $version)"; do
  dpkg-deb -f "$testbed" Depends | grep -q "$want" || fail "vynutilities-testbed does not depend on $want"
done
# The bindings load the library by its soname, which no tool sees: their
# dependency on this very version is written out (as a range, since they are
# Architecture: all and the library may be rebuilt as +bN).
for p in "$py" "$java"; do
  name=$(dpkg-deb -f "$p" Package)
  [ "$(dpkg-deb -f "$p" Architecture)" = all ] || fail "$name is not Architecture: all"
  deps=$(dpkg-deb -f "$p" Depends)
  case "$deps" in *"libvynutilities1 (<< $version.1~)"*"libvynutilities1 (>= $version)"*) ;;
    *) fail "$name does not depend on libvynutilities1 $version: $deps" ;; esac
done
dpkg-deb -f "$py" Depends | grep -q 'python3:any' || fail "python3-vynutilities does not depend on python3"
dpkg-deb -f "$java" Depends | grep -q 'libjna-java' || fail "libvynutilities-java does not depend on libjna-java"
mkdir -p "$work/control"
dpkg-deb -e "$lib" "$work/control/lib"
grep -qx 'activate-noawait ldconfig' "$work/control/lib/triggers" || fail "no ldconfig trigger"
grep -q "^libVynUtilities.so.1 libvynutilities1 " "$work/control/lib/symbols" || fail "no symbols file"
grep -q "^libVynUtilities 1 libvynutilities1 " "$work/control/lib/shlibs" || fail "no shlibs file"

for p in "$lib" "$dev" "$tools" "$testbed" "$py" "$java" "$doc"; do dpkg-deb -x "$p" "$unpack"; done

# Hardening beyond lintian's view: full RELRO, BIND_NOW, no search path, the
# stack protector and the fortified functions.
for f in "$unpack$libdir/libVynUtilities.so.$version" "$unpack/usr/bin/vyn-discover" \
         "$unpack/usr/bin/vyn-terminal-sim" "$unpack/usr/bin/vyn-testbed"; do
  name=$(basename "$f")
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$name has no RELRO"
  readelf -dW "$f" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "$name is not linked with BIND_NOW"
  ! readelf -dW "$f" | grep -q 'RPATH\|RUNPATH' || fail "$name has a library search path"
  nm -D --undefined-only "$f" | grep -q '__stack_chk_fail' || fail "$name has no stack protector"
done
nm -D --undefined-only "$unpack$libdir/libVynUtilities.so.$version" | grep -q '__.*_chk@' \
  || fail "the library uses no fortified function"

# A C host against the unpacked -dev package, through pkg-config: the .pc file
# says prefix /usr, the sysroot puts it under WORK_DIR/root. It requires no
# other .pc file (libudev is only in Libs.private, for a static link), so the
# -dev package pulls no libudev-dev.
grep -qx 'prefix=/usr' "$unpack$libdir/pkgconfig/vynutilities.pc" || fail "the .pc file's prefix is not /usr"
! grep -q '^Requires' "$unpack$libdir/pkgconfig/vynutilities.pc" || fail "the .pc file requires another .pc file"
! dpkg-deb -f "$dev" Depends | grep -q 'libudev-dev' || fail "libvynutilities-dev still depends on libudev-dev"
# only the unpacked packages' own pkg-config folders: nothing of the machine's is needed
export PKG_CONFIG_SYSROOT_DIR="$unpack"
export PKG_CONFIG_LIBDIR="$unpack$libdir/pkgconfig:$unpack/usr/share/pkgconfig"
cflags=$(pkg-config --cflags vynutilities) || fail "pkg-config --cflags vynutilities failed"
libs=$(pkg-config --libs vynutilities) || fail "pkg-config --libs vynutilities failed"
case " $cflags " in *" -I$unpack/usr/include/vynutilities "*) ;; *) fail "pkg-config --cflags gave '$cflags'" ;; esac
case " $(pkg-config --static --libs vynutilities) " in *" -ludev "*) ;;
  *) fail "pkg-config --static --libs lacks -ludev" ;; esac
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

# The jar's manifest finds JNA wherever the packages install both: beside it,
# or in /usr/share/java when it is reached through the Maven repository.
unzip -p "$unpack/usr/share/java/vynutilities-$version.jar" META-INF/MANIFEST.MF | tr -d '\r' \
  | grep -qx 'Class-Path: jna.jar /usr/share/java/jna.jar' || fail "the jar's manifest does not name JNA's jar"

# A Maven project resolves the installed pom offline: the local repository is
# Debian's (/usr/share/maven-repo, with the plugins maven-debian-helper
# brings) and the unpacked package's, merged; Maven runs in the sandbox,
# which has no network.
rm -rf "$work/maven"
mkdir -p "$work/maven/repo"
cp -rs /usr/share/maven-repo/. "$work/maven/repo/"
cp -rL "$unpack/usr/share/maven-repo/." "$work/maven/repo/"
cp -r "$root/tests/tools/consumers/maven" "$work/maven/project"
printf '<settings><localRepository>%s</localRepository><offline>true</offline></settings>\n' \
  "$work/maven/repo" >"$work/maven/settings.xml"
maven_jar=$work/maven/repo${mvn_dir#/usr/share/maven-repo}/$version/vynutilities-$version.jar

# The bindings from the unpacked packages: a tiny import-and-call check that
# finds the library by its soname through LD_LIBRARY_PATH (not through
# VYNUTILITIES_LIBRARY) and reports which file was mapped. Run before the
# consumers (nothing activated yet: None) and after them (their terminal).
cat >"$work/check.py" <<'PY'
import importlib.metadata
import sys
import vynutilities
from vynutilities import TlvTree

want = sys.argv[1]
if importlib.metadata.version("vynutilities") != sys.argv[2]:
    sys.exit("python: the distribution's metadata says %s" % importlib.metadata.version("vynutilities"))
got = vynutilities.activated()
shown = "none" if got is None else "%s/%d" % (got.name, got.type)
if shown != want:
    sys.exit("python: activated() gave %s, expected %s" % (shown, want))
with TlvTree(0x1F01) as tree:
    tree.add_string(0x1F02, "x")
    back = TlvTree.from_bytes(tree.to_bytes())
    if back is None or back.to_bytes() != tree.to_bytes():
        sys.exit("python: the TLV stream did not read back")
    back.release()
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "libVynUtilities" in line}
print("python: activated %s, library %s" % (shown, " ".join(sorted(mapped))))
PY
cat >"$work/PackageCheck.java" <<'JAVA'
import java.nio.file.Files;
import java.nio.file.Path;
import vynutilities.Terminals;

public class PackageCheck {
    public static void main(String[] args) throws Exception {
        String shown = Terminals.activated().map(a -> a.name() + "/" + a.type()).orElse("none");
        if (!shown.equals(args[0])) {
            System.err.println("java: activated() gave " + shown + ", expected " + args[0]);
            System.exit(1);
        }
        String mapped = Files.readAllLines(Path.of("/proc/self/maps")).stream()
            .filter(l -> l.contains("libVynUtilities")).map(l -> l.substring(l.lastIndexOf(' ') + 1))
            .distinct().reduce("", (a, b) -> a + " " + b);
        System.out.println("java: activated " + shown + ", library" + mapped);
    }
}
JAVA
java_cp="$unpack/usr/share/java/vynutilities.jar:/usr/share/java/jna.jar"

# Run them, and vyn-discover, in the sandbox with the unpacked library: the
# consumer activates a terminal, vyn-discover and the bindings read it back.
# LD_DEBUG shows which library file the dynamic loader really started.
# shellcheck disable=SC2016
NET=none unshare -rnm "$root/tests/support/sandbox.sh" sh -c '
  set -eu
  work=$1 lib=$2 bin=$3 pypath=$4 java_cp=$5 version=$6 maven_jar=$7
  export LD_LIBRARY_PATH=$lib PYTHONPATH=$pypath PYTHONDONTWRITEBYTECODE=1
  unset VYNUTILITIES_LIBRARY
  /usr/bin/python3 "$work/check.py" none "$version"
  java -cp "$java_cp" "$work/PackageCheck.java" none
  "$work/c-consumer"
  "$work/cmake-consumer/consumer"
  LD_DEBUG=libs "$bin/vyn-discover" activated >"$work/activated.out" 2>"$work/activated.debug"
  /usr/bin/python3 "$work/check.py" Consumer-T1/3 "$version"
  java -cp "$java_cp" "$work/PackageCheck.java" Consumer-T1/3
  (cd "$work/maven/project" && mvn -q -o -s "$work/maven/settings.xml" package) >"$work/maven/build.log" 2>&1 \
    || { cat "$work/maven/build.log"; echo "maven: the consumer does not build offline"; exit 1; }
  # the binding from the repository alone: JNA comes through its manifest
  java -cp "$work/maven/project/target/classes:$maven_jar" MavenConsumer
  # the unpacked test bed, with its sandbox script and vyn-terminal-sim found from its own place
  "$bin/vyn-testbed" --quiet --ip Packaged-IP --rs232 ttyS1,name=Packaged-Till -- \
    "$bin/vyn-discover" --no-progress all >"$work/testbed.out"
' sh "$work" "$unpack$libdir" "$unpack/usr/bin" "$unpack/usr/lib/python3/dist-packages" "$java_cp" \
  "$version" "$maven_jar" \
  >"$work/run.out" 2>&1 || { cat "$work/run.out"; fail "a program failed with the unpacked packages"; }
cat "$work/run.out"
grep -q '^Consumer-T1 (ip)$' "$work/activated.out" \
  || fail "vyn-discover activated printed: $(cat "$work/activated.out")"
grep -q "calling init: $unpack$libdir/libVynUtilities.so.1\$" "$work/activated.debug" \
  || fail "vyn-discover did not load the unpacked library: $(grep -i vynutilities "$work/activated.debug" | head -n 5)"
for want in Packaged-IP Packaged-Till; do
  grep -q "$want" "$work/testbed.out" || fail "the unpacked vyn-testbed did not show $want: $(cat "$work/testbed.out")"
done
for who in python java; do
  [ "$(grep -c "^$who: activated .*, library $unpack$libdir/libVynUtilities.so.$version\$" "$work/run.out")" = 2 ] \
    || fail "the $who binding did not load the unpacked library: $(grep "^$who:" "$work/run.out")"
done
grep -q '^maven consumer: ok' "$work/run.out" || fail "the Maven consumer did not run"

# The distribution's own tests (debian/tests, autopkgtest) against the
# unpacked packages, in the sandbox: the packages' programs first on PATH,
# their library, modules, jar, .pc file and CMake package found there, the
# rest from the distribution as a test bed has it. Like autopkgtest, a test
# fails on a non-zero exit, and on output to stderr unless it allows it; 77
# is a skip only for a skippable test.
awk 'BEGIN { RS = ""; FS = "\n" }
     { t = ""; r = ""
       for (i = 1; i <= NF; i++) {
         if ($i ~ /^Tests:/) { t = $i; sub(/^Tests: */, "", t) }
         if ($i ~ /^Restrictions:/) { r = $i; sub(/^Restrictions: */, "", r); gsub(/,/, " ", r) }
       }
       if (t != "") print t, r }' "$src/debian/tests/control" >"$work/autopkgtests"
[ -s "$work/autopkgtests" ] || fail "debian/tests/control names no test"
rm -rf "$work/autopkgtest"
mkdir -p "$work/autopkgtest"
# shellcheck disable=SC2016
NET=none unshare -rnm "$root/tests/support/sandbox.sh" sh -c '
  set -eu
  src=$1 out=$2 unpack=$3 libdir=$4 list=$5
  export PATH="$unpack/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin" LD_LIBRARY_PATH="$unpack$libdir"
  export PYTHONPATH="$unpack/usr/lib/python3/dist-packages" CLASSPATH="$unpack/usr/share/java/vynutilities.jar"
  export PKG_CONFIG_SYSROOT_DIR="$unpack" PKG_CONFIG_LIBDIR="$unpack$libdir/pkgconfig:$unpack/usr/share/pkgconfig"
  export CMAKE_PREFIX_PATH="$unpack/usr"
  cd "$src"
  failed=0
  while read -r name restrictions; do
    mkdir -p "$out/$name/tmp"
    rc=0
    AUTOPKGTEST_TMP="$out/$name/tmp" "debian/tests/$name" >"$out/$name/stdout" 2>"$out/$name/stderr" || rc=$?
    case " $restrictions " in *" skippable "*) skippable=1 ;; *) skippable= ;; esac
    case " $restrictions " in *" allow-stderr "*) allow_stderr=1 ;; *) allow_stderr= ;; esac
    if [ "$rc" = 77 ] && [ -n "$skippable" ]; then
      echo "autopkgtest $name: SKIP ($(tail -n 1 "$out/$name/stderr"))"
    elif [ "$rc" != 0 ]; then
      echo "autopkgtest $name: FAIL (exit $rc)"; cat "$out/$name/stdout" "$out/$name/stderr"; failed=1
    elif [ -s "$out/$name/stderr" ] && [ -z "$allow_stderr" ]; then
      echo "autopkgtest $name: FAIL (stderr)"; cat "$out/$name/stderr"; failed=1
    else
      echo "autopkgtest $name: PASS ($(tail -n 1 "$out/$name/stdout"))"
    fi
  done <"$list"
  exit "$failed"
' sh "$src" "$work/autopkgtest" "$unpack" "$libdir" "$work/autopkgtests" \
  >"$work/autopkgtest.out" 2>&1 || { cat "$work/autopkgtest.out"; fail "a debian/tests test failed with the unpacked packages"; }
cat "$work/autopkgtest.out"
# Here every test must run: a skip would hide a test bed that no longer starts.
! grep -q ': SKIP' "$work/autopkgtest.out" || fail "a debian/tests test was skipped in the sandbox"
note "ok ($(cd "$debs" && echo *.deb))"

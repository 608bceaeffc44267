#!/bin/sh
# pip installs the package into fresh virtual environments with no network
# (the test runs in a network namespace of its own): once with pip's isolated
# build, its setuptools and wheel taken from Debian's wheels, and once with
# --no-build-isolation, the environment seeing Debian's setuptools and wheel.
# Each then finds the distribution's metadata and uses the package.
#   pip_install_test.sh PYTHON3 SOURCE_DIR WORK_DIR VERSION LIBRARY
set -eu
python=$1 src=$2 work=$3 version=$4 library=$5
fail() { echo "pip install test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
# a copy: setuptools writes its build folder and egg-info into the source
(cd "$src" && tar --exclude=./build --exclude='./*.egg-info' --exclude=__pycache__ -cf - .) \
  | (mkdir "$work/src" && tar -C "$work/src" -xf -)

check() {
  venv=$1
  # from elsewhere, so that only the installed package can be imported
  (cd "$work" && env -u PYTHONPATH VYNUTILITIES_LIBRARY="$library" "$venv/bin/python" - "$version" <<'PY'
import importlib.metadata as metadata
import sys
import vynutilities
from vynutilities import TlvTree

want = sys.argv[1]
dist = metadata.distribution("vynutilities")
if dist.version != want:
    sys.exit(f"metadata says version {dist.version}, not {want}")
files = {str(f) for f in dist.files}
for f in ("vynutilities/__init__.py", "vynutilities/tlv.py", "vynutilities/py.typed"):
    if f not in files:
        sys.exit(f"the distribution lacks {f}: {sorted(files)}")
if not vynutilities.__file__.startswith(sys.prefix):
    sys.exit(f"imported {vynutilities.__file__}, not the installed package")
with TlvTree(1) as tree:
    tree.add_string(2, "x")
    if TlvTree.from_bytes(tree.to_bytes()).to_bytes() != tree.to_bytes():
        sys.exit("the TLV stream did not read back")
print("pip install test:", dist.metadata["Name"], dist.version, "in", sys.prefix)
PY
  ) || fail "the package installed in $venv does not work"
}

"$python" -m venv "$work/isolated" || fail "python3 -m venv failed (python3-venv)"
"$work/isolated/bin/pip" install -q --no-index --find-links /usr/share/python-wheels "$work/src" \
  || fail "pip install with an isolated build failed (python3-setuptools-whl, python3-wheel-whl)"
check "$work/isolated"

"$python" -m venv --system-site-packages "$work/shared" || fail "python3 -m venv failed"
"$work/shared/bin/pip" install -q --no-index --no-build-isolation "$work/src" \
  || fail "pip install --no-build-isolation failed (python3-setuptools, python3-wheel)"
check "$work/shared"
echo "pip install test: ok"
